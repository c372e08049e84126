// clipwell: the application object, the main window and the message loop.

#include <sys/prctl.h>

#include <QApplication>

#include "app/command_line.h"
#include "app/main_unit.h"
#include "app/termination.h"

int main(int argc, char** argv) {
#ifndef CLIPWELL_CORE_DUMPS
  // The proxy password stands in the clear in memory: no core file may take it along.
  ::prctl(PR_SET_DUMPABLE, 0);
#endif
  // Help, the version and a line that is refused are answered before Qt loads its platform
  // plugin, so that none of them needs a display.
  const clipwell::TCommandLine line =
      clipwell::read_command_line(clipwell::command_line_arguments(argc, argv));
  if (const int status = clipwell::answer_command_line(line); status >= 0) return status;
  QApplication application(argc, argv);
  clipwell::name_application();
  clipwell::T_mainForm form;
  clipwell::close_on_termination_signals(form);
  clipwell::apply_command_line(form, QApplication::arguments());
  form.show();
  return QApplication::exec();
}
