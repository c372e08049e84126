#include "app/command_line.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <vector>

#include "app/main_unit.h"
#include "resolve/ytdlp.h"
#include "resolve/ytdlp_release.h"
#include "settings/settings_store.h"
#include "text/text.h"

namespace clipwell {

namespace {

constexpr const char* program_name = "clipwell";

// Waits for a child or the network are event loops, which want an application object; before
// the window's own there is none, and a display is not needed for this one.
std::unique_ptr<QCoreApplication> event_application() {
  static int argc = 1;
  static char name[] = "clipwell";
  static char* argv[] = {name, nullptr};
  if (QCoreApplication::instance()) return nullptr;
  return std::make_unique<QCoreApplication>(argc, argv);
}

// The line of the version answer that names the yt-dlp a job would ask, and its version.
QString ytdlp_line() {
  std::string setting;
  try {
    setting = reg_read_string(settings_key, ytdlp_program_value).value_or("");
  } catch (const std::exception& failure) {
    return QString("yt-dlp: %1\n").arg(QString::fromLocal8Bit(failure.what()));
  }
  // Choosing between clipwell's own yt-dlp and the one on PATH asks both their versions.
  const std::unique_ptr<QCoreApplication> application = event_application();
  const std::string program = find_ytdlp(setting);
  if (program.empty()) {
    const std::string named = text_trim(setting).empty() ? "on PATH" : "at " + text_trim(setting);
    return QString("yt-dlp: not found %1; sites other than YouTube and Google Video need it\n")
        .arg(QString::fromLocal8Bit(named));
  }
  const std::string version = ytdlp_version(program);
  return QString("yt-dlp: %1 %2\n")
      .arg(QString::fromLocal8Bit(program), version.empty()
                                                ? QString("(its version could not be read)")
                                                : QString::fromLocal8Bit(version));
}

// The proxy of the settings, as the window loads it.
TProxyInputs stored_proxy() {
  TProxyInputs proxy;
  if (reg_read_integer(settings_key, "proxy", 0) <= 0) return proxy;
  proxy.use = true;
  proxy.server = reg_read_string(settings_key, "server").value_or("");
  proxy.port = reg_read_string(settings_key, "port").value_or("");
  proxy.username = reg_read_string(settings_key, "username").value_or("");
  proxy.password = reg_read_string(settings_key, "password").value_or("");
  return proxy;
}

// Fetches, checks and installs the current yt-dlp through the proxy of the settings, and says
// in one line what came of it: 0 when the yt-dlp it ends with is current and checked.
int update_ytdlp_now() {
  const std::unique_ptr<QCoreApplication> application = event_application();
  TYtdlpUpdateResult result;
  try {
    TYtdlpUpdateRequest request;
    request.proxy = stored_proxy();
    result = update_ytdlp(request);
  } catch (const std::exception& failure) {
    result.message = std::string("yt-dlp was not updated: ") + failure.what();
  }
  const bool current = result.end == TYtdlpUpdateResult::TEnd::installed ||
                       result.end == TYtdlpUpdateResult::TEnd::current;
  std::fprintf(current ? stdout : stderr, "%s\n", result.message.c_str());
  std::fflush(current ? stdout : stderr);
  return current ? 0 : 1;
}

// Qt's own options for graphical programs, which the application object takes away later, are
// known to the parser too, so that any other line is refused before the window system is asked
// for.
void accept_qt_options(QCommandLineParser& parser) {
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
}

}  // namespace

TCommandLine read_command_line(const QStringList& arguments) {
  QCommandLineParser parser;
  parser.setApplicationDescription("Downloads a video from its page's link and converts it.");
  // Our own help and version options: Qt's would need the application object, and with it a
  // display, only to print a line.
  const QCommandLineOption help({"h", "help"}, "Displays this help.");
  const QCommandLineOption version({"v", "version"}, "Displays the version.");
  const QCommandLineOption update(
      "update-ytdlp",
      "Fetches the current yt-dlp release, checks its signature and SHA-256, installs it for "
      "clipwell, and says so in one line.");
  parser.addOption(help);
  parser.addOption(version);
  parser.addOption(update);
  parser.addPositionalArgument("link", "The link of a video page, filled into the Link field.",
                               "[link]");
  accept_qt_options(parser);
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
  } else if (parser.isSet(update)) {
    line.action = TCommandLine::TAction::update_ytdlp;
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
    case TCommandLine::TAction::update_ytdlp:
      return update_ytdlp_now();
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
