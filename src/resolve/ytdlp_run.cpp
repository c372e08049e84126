#include "resolve/ytdlp_run.h"

#include <sys/prctl.h>
#include <unistd.h>

#include <QProcess>
#include <QTimer>
#include <csignal>

#include "event/local_wait.h"
#include "text/text.h"

namespace clipwell {

TYtdlpRun::TYtdlpRun(const std::string& program, const std::vector<std::string>& arguments,
                     const QProcessEnvironment& environment)
    : m_program(program), m_arguments(arguments), m_environment(environment) {}

void TYtdlpRun::cut() {
  if (m_cut) m_cut();
}

TYtdlpRun::TResult TYtdlpRun::run(const TLimits& limits) {
  TResult result;
  if (limits.stop && limits.stop->raised()) {
    result.end = TEnd::stopped;
    return result;
  }
  QProcess process;
  QStringList list;
  for (const std::string& argument : m_arguments) list << QString::fromLocal8Bit(argument);
  process.setProgram(QString::fromLocal8Bit(m_program));
  process.setArguments(list);
  process.setProcessEnvironment(m_environment);
  process.setStandardInputFile(QProcess::nullDevice());
  const pid_t parent = ::getpid();
  const int folder = limits.folder;
  process.setChildProcessModifier([parent, folder] {
    // In the child, before the program replaces it: only calls safe after fork.
    ::setpgid(0, 0);
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != parent || (folder >= 0 && ::fchdir(folder) != 0)) ::_exit(127);
  });

  TYtdlpErrorLines errors;
  TLocalWait wait;
  std::optional<TEnd> cut;
  const auto end_with = [&](TEnd end) {
    if (!cut) cut = end;
    wait.quit();
  };
  m_cut = [&] { end_with(TEnd::cut); };
  QTimer limit, stall;
  limit.setSingleShot(true);
  stall.setSingleShot(true);
  // Both pipes are emptied as they fill, so the process object never holds more than a read.
  const auto drain = [&] {
    char buffer[65536];
    bool alive = false;
    process.setReadChannel(QProcess::StandardOutput);
    for (qint64 n; !cut && (n = process.read(buffer, sizeof buffer)) > 0;) {
      alive = true;
      if (m_output) m_output(std::string_view(buffer, static_cast<std::size_t>(n)));
    }
    process.setReadChannel(QProcess::StandardError);
    for (qint64 n; (n = process.read(buffer, sizeof buffer)) > 0;) {
      alive = true;
      errors.add(std::string_view(buffer, static_cast<std::size_t>(n)));
    }
    if (m_stall_held)
      stall.stop();
    else if (alive && !cut && limits.stall_limit.count() > 0)
      stall.start(limits.stall_limit);
  };
  QObject::connect(&process, &QProcess::readyReadStandardOutput, drain);
  QObject::connect(&process, &QProcess::readyReadStandardError, drain);
  QObject::connect(&process, &QProcess::finished, [&wait] { wait.quit(); });
  QObject::connect(&limit, &QTimer::timeout, [&] { end_with(TEnd::timed_out); });
  QObject::connect(&stall, &QTimer::timeout, [&] { end_with(TEnd::stalled); });

  process.start();
  if (!process.waitForStarted(-1)) {
    m_cut = nullptr;
    result.end = TEnd::not_started;
    result.start_error = process.errorString().toStdString();
    return result;
  }
  const qint64 group = process.processId();
  if (limits.time_limit.count() > 0) limit.start(limits.time_limit);
  if (limits.stall_limit.count() > 0) stall.start(limits.stall_limit);
  std::optional<TStopSignal::TWatch> watch;
  if (limits.stop) watch.emplace(*limits.stop, [&] { end_with(TEnd::stopped); });
  while (process.state() != QProcess::NotRunning && !cut) wait.run();
  if (!cut) drain();
  m_cut = nullptr;
  // Whatever it started in its group (an FFmpeg that joins or fetches) ends with it.
  if (group > 0) ::kill(-static_cast<pid_t>(group), SIGKILL);
  if (cut) {
    process.kill();
    process.waitForFinished(-1);
    result.end = *cut;
  } else if (process.exitStatus() != QProcess::NormalExit) {
    result.end = TEnd::crashed;
  } else {
    result.exit_code = process.exitCode();
  }
  result.error_line = errors.line();
  return result;
}

std::string ytdlp_run_failure(const TYtdlpRun::TResult& run) {
  if (run.end == TYtdlpRun::TEnd::crashed)
    return "yt-dlp crashed" + (run.error_line.empty() ? "" : ": " + run.error_line);
  if (run.end != TYtdlpRun::TEnd::exited || run.exit_code == 0) return {};
  return run.error_line.empty() ? "yt-dlp ended with exit code " + std::to_string(run.exit_code)
                                : "yt-dlp: " + run.error_line;
}

std::optional<std::string> with_outdated_note(const std::string& failure,
                                              const std::string& program, TStopSignal* stop,
                                              QDate today) {
  // Sites change often, and an old yt-dlp is the likeliest reason it failed.
  const std::string version = ytdlp_version(program, stop);
  if (stop && stop->raised()) return std::nullopt;
  const std::string note = ytdlp_outdated_note(version, today);
  return note.empty() ? failure : text_without_closing_stops(failure) + ". " + note;
}

}  // namespace clipwell
