#pragma once
// The main window filled in as a user would before Start: the proxy pointed at the fake video
// site, the save folder and the link.

#include <QString>
#include <string>

#include "app/main_unit.h"
#include "fake_site.h"

namespace clipwell::test {

inline void fill_in(T_mainForm& form, const TFakeSite& site, const std::string& save_folder,
                    const std::string& link) {
  form.ProxyALCheckBox->setChecked(true);
  form.ServerALEdit->setText("127.0.0.1");
  form.PortALEdit->setText(QString::number(site.port()));
  form.SaveAdvDirectoryEdit->setText(QString::fromStdString(save_folder));
  form.LinkAdvEdit->setText(QString::fromStdString(link));
}

}  // namespace clipwell::test
