// clipwell: the application object, the main window and the message loop.

#include <QApplication>

#include "app/command_line.h"
#include "app/main_unit.h"
#include "app/termination.h"

int main(int argc, char** argv) {
  QApplication application(argc, argv);
  clipwell::name_application();
  clipwell::T_mainForm form;
  clipwell::_mainForm = &form;
  clipwell::close_on_termination_signals(form);
  clipwell::apply_command_line(form, QApplication::arguments());
  form.show();
  return QApplication::exec();
}
