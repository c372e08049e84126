#pragma once
// The program's command line: `clipwell [link]`, as a desktop entry's %u passes it, or
// `clipwell --help`, `clipwell --version` and `clipwell --update-ytdlp`.

#include <QString>
#include <QStringList>

namespace clipwell {

class T_mainForm;

// What the command line asks for.
struct TCommandLine {
  enum class TAction { open_window, show_help, show_version, update_ytdlp, refuse };
  TAction action = TAction::open_window;
  QString link;  // for open_window; empty when none was given
  QString text;  // the help, the version line, or why the line is refused
};

// Reads the arguments, the program's name first. Needs no application object and no display;
// Qt's own options for graphical programs (-platform, -style, ...) are taken as they stand.
TCommandLine read_command_line(const QStringList& arguments);

// The arguments as main() receives them, without Qt.
QStringList command_line_arguments(int argc, char** argv);

// Prints the help or the version to standard output and gives 0, or why the line is refused to
// standard error and gives 2, a usage error. Updates clipwell's own yt-dlp and says how in one
// line (standard output, 0: it is current and checked; standard error, 1: it is not). Gives -1
// for a line that opens the window, printing nothing.
int answer_command_line(const TCommandLine& line);

// Fills the link field from the command line's first argument; nothing starts by itself. Answers
// --help, --version and --update-ytdlp and refuses unknown options, each ending the program.
void apply_command_line(T_mainForm& form, const QStringList& arguments);

}  // namespace clipwell
