// clipwell: the application object, the main window and the message loop.

#include <sys/prctl.h>

#include <QApplication>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "app/command_line.h"
#include "app/main_unit.h"
#include "app/termination.h"

namespace {

// What the platform says while Qt opens the display is held back: when no display opens, Qt's
// own words (a plugin to reinstall, a list of plugins) would only mislead, and one line of ours
// takes their place. Once the display is open they are said as they would have been; every other
// message is said at once.
struct THeldMessage {
  QtMsgType type;
  std::string file, function, category;
  int line;
  QString text;
};
std::mutex held_mutex;
std::vector<THeldMessage> held_messages;
QtMessageHandler previous_handler = nullptr;

// How an environment variable stands, on one line.
std::string variable_state(const char* name) {
  const char* value = std::getenv(name);
  if (!value) return std::string(name) + " is not set";
  std::string shown = value;
  for (char& c : shown)
    if (static_cast<unsigned char>(c) < 32) c = '?';
  return std::string(name) + " is \"" + shown + "\"";
}

// Gives the messages held back to the handler that was there before. Called with held_mutex
// locked.
void say_held_messages() {
  for (const THeldMessage& message : held_messages) {
    const QMessageLogContext context(
        message.file.empty() ? nullptr : message.file.c_str(), message.line,
        message.function.empty() ? nullptr : message.function.c_str(), message.category.c_str());
    previous_handler(message.type, context, message.text);
  }
  held_messages.clear();
}

void hold_message(QtMsgType type, const QMessageLogContext& context, const QString& text) {
  if (type == QtFatalMsg && text.contains("platform plugin")) {
    std::string line = "clipwell: cannot open the display (" + variable_state("DISPLAY") + ", " +
                       variable_state("WAYLAND_DISPLAY");
    if (std::getenv("QT_QPA_PLATFORM")) line += ", " + variable_state("QT_QPA_PLATFORM");
    std::fprintf(stderr, "%s)\n", line.c_str());
    std::fflush(stderr);
    // Qt is half made: nothing of it may run on the way out.
    std::_Exit(1);
  }
  const bool platform =
      context.category && std::string_view(context.category).starts_with("qt.qpa");
  std::unique_lock lock(held_mutex);
  if (type != QtFatalMsg && platform) {
    held_messages.push_back({type, context.file ? context.file : "",
                             context.function ? context.function : "", context.category,
                             context.line, text});
    return;
  }
  // Any other failure ends the program once its handler returns: everything is said first.
  if (type == QtFatalMsg) say_held_messages();
  lock.unlock();
  previous_handler(type, context, text);
}

// Opens the display as the application object is made; without one, says so and ends with 1.
// Under QT_FATAL_WARNINGS the first warning must end the program, so nothing is held.
std::unique_ptr<QApplication> open_display(int& argc, char** argv) {
  if (qEnvironmentVariableIsSet("QT_FATAL_WARNINGS"))
    return std::make_unique<QApplication>(argc, argv);
  previous_handler = qInstallMessageHandler(hold_message);
  auto application = std::make_unique<QApplication>(argc, argv);
  qInstallMessageHandler(previous_handler);
  std::lock_guard lock(held_mutex);
  say_held_messages();
  return application;
}

}  // namespace

int main(int argc, char** argv) {
#ifndef CLIPWELL_CORE_DUMPS
  // The proxy password stands in the clear in memory: no core file may take it along.
  ::prctl(PR_SET_DUMPABLE, 0);
#endif
  // Help, the version, the update of yt-dlp and a line that is refused are answered before Qt
  // loads its platform plugin, so that none of them needs a display.
  const clipwell::TCommandLine line =
      clipwell::read_command_line(clipwell::command_line_arguments(argc, argv));
  if (const int status = clipwell::answer_command_line(line); status >= 0) return status;
  const std::unique_ptr<QApplication> application = open_display(argc, argv);
  clipwell::name_application();
  clipwell::T_mainForm form;
  clipwell::close_on_termination_signals(form);
  clipwell::apply_command_line(form, QApplication::arguments());
  form.show();
  return QApplication::exec();
}
