#include "process/child_run.h"

#include <fcntl.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <QProcess>
#include <QTimer>
#include <csignal>
#include <memory>

#include "event/local_wait.h"
#include "text/text.h"

namespace clipwell {

namespace {

// What is kept of a line as it comes: enough that a line cleaned of control characters and
// blanks still fills a shown line.
constexpr std::size_t raw_line_limit = TLastLine::max_length * 4;

// A line as a message may show it: without control characters, trimmed, bounded, and never
// ending inside a UTF-8 character.
std::string shown(std::string_view line) {
  std::string clean;
  for (const char c : line)
    if (static_cast<unsigned char>(c) >= 0x20 && c != 0x7f) clean += c;
  clean = text_trim(clean);
  if (clean.size() <= TLastLine::max_length) return clean;
  clean.resize(TLastLine::max_length);
  std::size_t lead = clean.size();
  while (lead > 0 && (static_cast<unsigned char>(clean[lead - 1]) & 0xc0) == 0x80) --lead;
  if (lead > 0) {
    const auto first = static_cast<unsigned char>(clean[lead - 1]);
    const std::size_t length = first >= 0xf0 ? 4 : first >= 0xe0 ? 3 : first >= 0xc0 ? 2 : 1;
    if (clean.size() - (lead - 1) < length) clean.resize(lead - 1);
  }
  return text_trim(clean);
}

// Lines as they arrive, each handed on whole; a line past the bound is dropped, so no amount of
// output makes memory grow.
class TOutputLines {
 public:
  explicit TOutputLines(std::size_t limit) : m_limit(limit) {}
  void add(std::string_view bytes, const std::function<void(std::string_view)>& handle) {
    for (const char c : bytes) {
      if (c == '\n' || c == '\r') {
        if (!m_current.empty()) handle(std::string_view(m_current));
        m_current.clear();
        m_cut = false;
      } else if (!m_cut && m_current.size() < m_limit) {
        m_current += c;
      } else if (!m_cut) {
        m_cut = true;  // too long to be any line the caller looks for: dropped to its end
        m_current.clear();
      }
    }
  }

 private:
  std::size_t m_limit;
  std::string m_current;
  bool m_cut = false;
};

// Programs that did not end when they were killed, each with its process object until it ends:
// a process object waits for its program when it goes, which must never happen while the
// program cannot end. Never freed, so that none goes at exit either.
std::vector<std::unique_ptr<QProcess>>& left_running() {
  static auto* const left = new std::vector<std::unique_ptr<QProcess>>;
  return *left;
}

void forget_ended() {
  std::erase_if(left_running(), [](const std::unique_ptr<QProcess>& process) {
    return process->state() == QProcess::NotRunning;
  });
}

void leave_running(std::unique_ptr<QProcess> process) {
  process->closeReadChannel(QProcess::StandardOutput);
  process->closeReadChannel(QProcess::StandardError);
  // Freed from the event loop, never inside the process object's own signal.
  QObject::connect(process.get(), &QProcess::stateChanged, [](QProcess::ProcessState state) {
    if (state == QProcess::NotRunning) QTimer::singleShot(0, forget_ended);
  });
  left_running().push_back(std::move(process));
}

void set_up(QProcess& process, const TChildRun::TProgram& program) {
  QStringList arguments;
  for (const std::string& argument : program.arguments)
    arguments << QString::fromLocal8Bit(argument);
  process.setProgram(QString::fromLocal8Bit(program.program));
  process.setArguments(arguments);
  if (program.environment) process.setProcessEnvironment(*program.environment);
  process.setStandardInputFile(QProcess::nullDevice());
  if (!program.output) process.setStandardOutputFile(QProcess::nullDevice());
  const pid_t parent = ::getpid();
  process.setChildProcessModifier([parent, folder = program.folder, inherited = program.inherited] {
    // In the child, before the program replaces it: only calls safe after fork.
    ::setpgid(0, 0);
    for (const int fd : inherited) ::fcntl(fd, F_SETFD, 0);
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != parent || (folder >= 0 && ::fchdir(folder) != 0)) ::_exit(127);
  });
}

}  // namespace

void TLastLine::add(std::string_view bytes) {
  for (const char c : bytes) {
    if (c == '\n' || c == '\r') {
      std::string line = shown(m_current);
      m_current.clear();
      if (line.empty()) continue;
      if (is_marked(line)) m_marked = line;
      m_last = std::move(line);
    } else if (m_current.size() < raw_line_limit) {
      m_current += c;
    }
  }
}

std::string TLastLine::line() const {
  std::string current = shown(m_current);
  return current.empty() ? m_last : current;
}

std::string TLastLine::marked() const {
  std::string current = shown(m_current);
  return is_marked(current) ? current : m_marked;
}

bool TLastLine::is_marked(const std::string& line) const {
  return !m_mark.empty() && line.starts_with(m_mark);
}

// What one run holds while it waits.
struct TChildRun::TRunning {
  TRunning(TChildRun& owner, const TLimits& limits)
      : owner(owner), limits(limits), errors(owner.m_program.error_mark) {}
  TChildRun& owner;
  const TLimits& limits;
  std::unique_ptr<QProcess> process = std::make_unique<QProcess>();
  QObject context;  // the receiver of the run's connections, which end with it
  TLocalWait wait;
  QTimer limit, stall, end_wait;
  std::optional<TEnd> end;
  bool started = false;
  qint64 group = 0;  // the program's process group, once it is started
  TLastLine errors;
  std::string error_output;
  std::size_t output_bytes = 0;

  void end_with(TEnd why) {
    if (!end) end = why;
    wait.quit();
  }
  void connect();
  void start();
  void drain();
  void take_output(std::string_view bytes);
  void take_errors(std::string_view bytes);
  void kill();
  TResult result() const;
};

void TChildRun::TRunning::connect() {
  const auto drained = [this] { drain(); };
  const auto woken = [this] { wait.quit(); };
  QObject::connect(process.get(), &QProcess::readyReadStandardOutput, &context, drained);
  QObject::connect(process.get(), &QProcess::readyReadStandardError, &context, drained);
  QObject::connect(process.get(), &QProcess::started, &context, [this] {
    started = true;
    wait.quit();
  });
  QObject::connect(process.get(), &QProcess::stateChanged, &context, woken);
  QObject::connect(&limit, &QTimer::timeout, &context, [this] { end_with(TEnd::timed_out); });
  QObject::connect(&stall, &QTimer::timeout, &context, [this] { end_with(TEnd::stalled); });
  QObject::connect(&end_wait, &QTimer::timeout, &context, woken);
  limit.setSingleShot(true);
  stall.setSingleShot(true);
  end_wait.setSingleShot(true);
}

// Starts the program and waits until it runs, fails to start or the run ends; its limits count
// from then on.
void TChildRun::TRunning::start() {
  set_up(*process, owner.m_program);
  connect();
  process->start();
  group = process->processId();
  while (process->state() == QProcess::Starting && !end) wait.run();
  if (!started || end) return;
  if (limits.time_limit.count() > 0) limit.start(limits.time_limit);
  if (limits.stall_limit.count() > 0) stall.start(limits.stall_limit);
}

// Both pipes are emptied as they fill, so the process object never holds more than a read.
void TChildRun::TRunning::drain() {
  char buffer[65536];
  bool alive = false;
  process->setReadChannel(QProcess::StandardOutput);
  for (qint64 n; !end && (n = process->read(buffer, sizeof buffer)) > 0;) {
    alive = true;
    take_output(std::string_view(buffer, static_cast<std::size_t>(n)));
  }
  process->setReadChannel(QProcess::StandardError);
  for (qint64 n; (n = process->read(buffer, sizeof buffer)) > 0;) {
    alive = true;
    take_errors(std::string_view(buffer, static_cast<std::size_t>(n)));
  }
  if (owner.m_stall_held)
    stall.stop();
  else if (alive && !end && limits.stall_limit.count() > 0)
    stall.start(limits.stall_limit);
}

void TChildRun::TRunning::take_output(std::string_view bytes) {
  output_bytes += bytes.size();
  if (limits.output_limit > 0 && output_bytes > limits.output_limit)
    return end_with(TEnd::too_much_output);
  if (owner.m_output) owner.m_output(bytes);
}

void TChildRun::TRunning::take_errors(std::string_view bytes) {
  errors.add(bytes);
  const std::size_t keep = owner.m_program.keep_error_output;
  if (error_output.size() < keep) error_output += bytes.substr(0, keep - error_output.size());
}

// Kills the program and waits for its end, a short while at most: one that is asleep where even
// a kill waits is left to end on its own, and the run goes on without it.
void TChildRun::TRunning::kill() {
  if (group > 0) ::kill(-static_cast<pid_t>(group), SIGKILL);
  process->kill();
  end_wait.start(end_limit);
  while (process->state() != QProcess::NotRunning && end_wait.isActive()) wait.run();
  if (process->state() == QProcess::NotRunning) return;
  process->disconnect(&context);
  leave_running(std::move(process));
}

TChildRun::TResult TChildRun::TRunning::result() const {
  TResult result;
  result.error_line = errors.marked().empty() ? errors.line() : errors.marked();
  result.error_output = error_output;
  if (!process) {
    result.end = *end;
    result.left_running = true;
  } else if (end) {
    result.end = *end;
  } else if (!started) {
    result.end = TEnd::not_started;
    result.start_error = process->errorString().toStdString();
  } else if (process->exitStatus() != QProcess::NormalExit) {
    result.end = TEnd::crashed;
  } else {
    result.exit_code = process->exitCode();
  }
  return result;
}

TChildRun::TChildRun(TProgram program) : m_program(std::move(program)) {}

TChildRun::~TChildRun() = default;

void TChildRun::on_output_line(std::function<void(std::string_view)> handler,
                               std::size_t line_limit) {
  on_output([lines = TOutputLines(line_limit), handler = std::move(handler)](
                std::string_view bytes) mutable { lines.add(bytes, handler); });
}

void TChildRun::cut() {
  if (m_running) m_running->end_with(TEnd::cut);
}

TChildRun::TResult TChildRun::run(const TLimits& limits) {
  if (limits.stop && limits.stop->raised()) {
    TResult stopped;
    stopped.end = TEnd::stopped;
    return stopped;
  }
  TRunning running(*this, limits);
  m_running = &running;
  std::optional<TStopSignal::TWatch> watch;
  if (limits.stop) watch.emplace(*limits.stop, [&running] { running.end_with(TEnd::stopped); });
  running.start();
  while (running.process->state() != QProcess::NotRunning && !running.end) running.wait.run();
  if (!running.end) running.drain();
  m_running = nullptr;
  // Whatever it started in its group (an FFmpeg that joins or fetches) ends with it.
  if (running.end)
    running.kill();
  else if (running.started && running.group > 0)
    ::kill(-static_cast<pid_t>(running.group), SIGKILL);
  return running.result();
}

std::size_t children_left_running() {
  std::size_t running = 0;
  for (const std::unique_ptr<QProcess>& process : left_running())
    if (process->state() != QProcess::NotRunning) ++running;
  return running;
}

}  // namespace clipwell
