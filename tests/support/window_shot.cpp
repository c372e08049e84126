// The main window as the README's screenshots show it: a link filled in, and with --dark a dark
// application palette, as a desktop's dark theme would give it. Everything else as the program.
#include <QApplication>
#include <QPalette>
#include <QStyleFactory>

#include "app/command_line.h"
#include "app/main_unit.h"
#include "dark_palette.h"

int main(int argc, char** argv) {
  QApplication application(argc, argv);
  clipwell::name_application();
  QStringList arguments = QApplication::arguments();
  if (arguments.removeAll("--dark") > 0) {
    QApplication::setStyle(QStyleFactory::create("Fusion"));
    QApplication::setPalette(clipwell::test::dark_palette());
  }
  clipwell::T_mainForm form;
  clipwell::_mainForm = &form;
  clipwell::apply_command_line(form, arguments);
  form.show();
  return QApplication::exec();
}
