// clipwell: the application object, the main window and the message loop.

#include <QApplication>

#include "app/command_line.h"
#include "app/main_unit.h"

int main(int argc, char** argv) {
  QApplication application(argc, argv);
  clipwell::name_application();
  clipwell::T_mainForm form;
  clipwell::_mainForm = &form;
  clipwell::apply_command_line(form, QApplication::arguments());
  form.show();
  return QApplication::exec();
}
