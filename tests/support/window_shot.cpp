// The main window as the README's screenshots show it: a link filled in, with --dark a dark
// application palette, as a desktop's dark theme would give it, and with --focus NAME the
// keyboard focus on the control of that name. Everything else as the program.
#include <QApplication>
#include <QPalette>
#include <QStyleFactory>
#include <QTimer>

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
  QString focus;
  if (const qsizetype at = arguments.indexOf("--focus"); at > 0 && at + 1 < arguments.size()) {
    focus = arguments.at(at + 1);
    arguments.remove(at, 2);
  }
  clipwell::apply_command_line(form, arguments);
  form.show();
  // Once the window is up and active, as Tab would put it there.
  if (!focus.isEmpty())
    QTimer::singleShot(300, &form, [&form, focus] {
      if (auto* control = form.findChild<QWidget*>(focus)) control->setFocus(Qt::TabFocusReason);
    });
  return QApplication::exec();
}
