#include "app/command_line.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <vector>

#include "app/main_unit.h"
#include "resolve/ytdlp.h"
#include "settings/settings_store.h"
#include "text/text.h"

namespace clipwell {

namespace {

constexpr const char* program_name = "clipwell";

// The line of the version answer that names the yt-dlp a job would ask, and its version.
QString ytdlp_line() {
  std::string setting;
  try {
    setting = reg_read_string(settings_key, ytdlp_program_value).value_or("");
  } catch (const std::exception& failure) {
    return QString("yt-dlp: %1\n").arg(QString::fromLocal8Bit(failure.what()));
  }
  const std::string program = find_ytdlp(setting);
  if (program.empty()) {
    const std::string named = text_trim(setting).empty() ? "on PATH" : "at " + text_trim(setting);
    return QString("yt-dlp: not found %1; sites other than YouTube and Google Video need it\n")
        .arg(QString::fromLocal8Bit(named));
  }
  // The wait for its answer is an event loop, which wants an application object; before the
  // window's own there is none, and a display is not needed for this one.
  static int argc = 1;
  static char name[] = "clipwell";
  static char* argv[] = {name, nullptr};
  std::unique_ptr<QCoreApplication> application;
  if (!QCoreApplication::instance()) application = std::make_unique<QCoreApplication>(argc, argv);
  const std::string version = ytdlp_version(program);
  return QString("yt-dlp: %1 %2\n")
      .arg(QString::fromLocal8Bit(program), version.empty()
                                                ? QString("(its version could not be read)")
                                                : QString::fromLocal8Bit(version));
}

}  // namespace

TCommandLine read_command_line(const QStringList& arguments) {
  QCommandLineParser parser;
  parser.setApplicationDescription("Downloads a video from its page's link and converts it.");
  // Our own help and version options: Qt's would need the application object, and with it a
  // display, only to print a line.
  const QCommandLineOption help({"h", "help"}, "Displays this help.");
  const QCommandLineOption version({"v", "version"}, "Displays the version.");
  parser.addOption(help);
  parser.addOption(version);
  parser.addPositionalArgument("link", "The link of a video page, filled into the Link field.",
                               "[link]");
  // Qt's own options for graphical programs, which the application object takes away later, are
  // known here too, so that any other line is refused before the window system is asked for.
  parser.setSingleDashWordOptionMode(QCommandLineParser::ParseAsLongOptions);
  std::vector<QCommandLineOption> qt_options;
  for (const char* name : {"platform",
                           "platformpluginpath",
                           "platformtheme",
                           "plugin",
                           "qmljsdebugger",
                           "style",
                           "stylesheet",
                           "session",
                           "display",
                           "geometry",
                           "qwindowgeometry",
                           "qwindowicon",
                           "qwindowtitle",
                           "title",
                           "name",
                           "font",
                           "bg",
                           "fg",
                           "btn",
                           "visual",
                           "cmap"})
    qt_options.emplace_back(QString(name), QString(), QStringLiteral("value"));
  for (const char* name : {"reverse", "widgetcount", "nograb", "dograb", "sync"})
    qt_options.emplace_back(QString(name));
  for (QCommandLineOption& option : qt_options) {
    option.setFlags(QCommandLineOption::HiddenFromHelp);
    parser.addOption(option);
  }
  TCommandLine line;
  if (!parser.parse(arguments)) {
    line.action = TCommandLine::TAction::refuse;
    line.text = parser.errorText();
  } else if (parser.isSet(help)) {
    line.action = TCommandLine::TAction::show_help;
    // The parser names the program by the application object, which is not there yet.
    QString text = parser.helpText();
    text.remove(0, text.indexOf('\n'));
    line.text = QString("Usage: %1 [options] [link]").arg(program_name) + text;
  } else if (parser.isSet(version)) {
    line.action = TCommandLine::TAction::show_version;
    line.text = QString("%1 %2\n").arg(program_name, CLIPWELL_VERSION) + ytdlp_line();
  } else if (const QStringList links = parser.positionalArguments(); !links.isEmpty()) {
    line.link = links.first();
  }
  return line;
}

QStringList command_line_arguments(int argc, char** argv) {
  QStringList arguments;
  for (int i = 0; i < argc; ++i) arguments << QString::fromLocal8Bit(argv[i]);
  return arguments;
}

int answer_command_line(const TCommandLine& line) {
  switch (line.action) {
    case TCommandLine::TAction::show_help:
    case TCommandLine::TAction::show_version:
      std::fputs(line.text.toLocal8Bit().constData(), stdout);
      std::fflush(stdout);
      return 0;
    case TCommandLine::TAction::refuse:
      std::fprintf(stderr, "%s: %s\nTry '%s --help'.\n", program_name,
                   line.text.toLocal8Bit().constData(), program_name);
      return 2;
    case TCommandLine::TAction::open_window:
      break;
  }
  return -1;
}

void apply_command_line(T_mainForm& form, const QStringList& arguments) {
  const TCommandLine line = read_command_line(arguments);
  if (const int status = answer_command_line(line); status >= 0) std::exit(status);
  if (!line.link.isEmpty()) form.LinkAdvEdit->setText(line.link);
}

}  // namespace clipwell
