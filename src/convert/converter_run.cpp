#include "convert/converter_run.h"

#include <fcntl.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <QProcess>
#include <csignal>
#include <utility>

#include "event/local_wait.h"
#include "text/text.h"

namespace clipwell {

void TLastLine::add(std::string_view bytes) {
  for (const char c : bytes) {
    if (c == '\n' || c == '\r') {
      if (!text_trim(m_current).empty()) m_last = std::move(m_current);
      m_current.clear();
    } else if (m_current.size() < max_length) {
      m_current += c;
    }
  }
}

std::string TLastLine::line() const {
  std::string clean;
  for (const char c : text_trim(m_current).empty() ? m_last : m_current)
    if (static_cast<unsigned char>(c) >= 0x20 && c != 0x7f) clean += c;
  // A line cut at the bound may end inside a UTF-8 character: that part goes.
  std::size_t lead = clean.size();
  while (lead > 0 && (static_cast<unsigned char>(clean[lead - 1]) & 0xc0) == 0x80) --lead;
  if (lead > 0) {
    const auto first = static_cast<unsigned char>(clean[lead - 1]);
    const std::size_t length = first >= 0xf0 ? 4 : first >= 0xe0 ? 3 : first >= 0xc0 ? 2 : 1;
    if (clean.size() - (lead - 1) < length) clean.resize(lead - 1);
  }
  return text_trim(clean);
}

TRunResult run_and_wait(const std::string& program, const std::vector<std::string>& arguments,
                        const std::vector<int>& inherited, TStopSignal* cancel,
                        std::size_t keep_output) {
  QProcess process;
  QStringList list;
  for (const std::string& argument : arguments) list << QString::fromLocal8Bit(argument);
  process.setProgram(QString::fromLocal8Bit(program));
  process.setArguments(list);
  // Nobody can answer the converter, so it must never wait for an answer.
  process.setStandardInputFile(QProcess::nullDevice());
  process.setStandardOutputFile(QProcess::nullDevice());
  // Its error output says why it failed; read through a pipe, its last line kept.
  process.setReadChannel(QProcess::StandardError);
  const pid_t parent = ::getpid();
  process.setChildProcessModifier([&inherited, parent] {
    // In the child, before the program replaces it: only calls safe after fork.
    for (const int fd : inherited) ::fcntl(fd, F_SETFD, 0);
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != parent) ::_exit(127);
  });
  TLastLine last;
  std::string output;
  TLocalWait wait;
  // What the pipe holds is taken in as it comes, so the process object's buffer never grows
  // beyond one read.
  const auto drain = [&process, &last, &output, keep_output] {
    char buffer[4096];
    for (qint64 n; (n = process.read(buffer, sizeof buffer)) > 0;) {
      const std::string_view bytes(buffer, static_cast<std::size_t>(n));
      last.add(bytes);
      if (output.size() < keep_output) output += bytes.substr(0, keep_output - output.size());
    }
  };
  QObject::connect(&process, &QProcess::readyRead, drain);
  QObject::connect(&process, &QProcess::finished, [&wait] { wait.quit(); });
  process.start();
  if (!process.waitForStarted(-1))
    return {false, -1, process.errorString().toStdString(), false, {}, {}};
  std::optional<TStopSignal::TWatch> watch;
  if (cancel) watch.emplace(*cancel, [&wait] { wait.quit(); });
  while (process.state() != QProcess::NotRunning) {
    if (cancel && cancel->raised()) {
      process.kill();
      process.waitForFinished(-1);
      drain();
      return {true, -1, {}, true, last.line(), std::move(output)};
    }
    wait.run();
  }
  drain();
  const bool normal = process.exitStatus() == QProcess::NormalExit;
  return {true,
          normal ? process.exitCode() : -1,
          normal ? "" : "it crashed",
          false,
          last.line(),
          std::move(output)};
}

}  // namespace clipwell
