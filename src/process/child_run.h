#pragma once
// One run of a program as a child process, waited for in a local event loop like every other
// wait: yt-dlp, the converter and whatever else clipwell runs. The process, its group, its limits,
// its output and its end are this class's alone; what an end means is its caller's to say.

#include <QProcessEnvironment>
#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "event/stop_signal.h"

namespace clipwell {

// The last line a program writes to its error output, taken in as it arrives, and the last one
// that begins with a mark ("ERROR:"). Lines end at a line feed or a carriage return (progress
// lines); blank lines do not count. Only the line being written and the last whole ones are kept,
// each at a bound, so that a program that writes without end takes no more memory.
class TLastLine {
 public:
  static constexpr std::size_t max_length = 300;
  explicit TLastLine(std::string mark = {}) : m_mark(std::move(mark)) {}
  void add(std::string_view bytes);
  // The last line that is not blank, the line still being written included: without control
  // characters, trimmed, at most max_length bytes and never cut inside a UTF-8 character.
  std::string line() const;
  // The last such line that begins with the mark; empty when none did, or there is no mark.
  std::string marked() const;

 private:
  bool is_marked(const std::string& line) const;
  std::string m_mark;
  std::string m_current;  // as it came, up to a bound
  std::string m_last;
  std::string m_marked;
};

// The program runs with standard input from the null device, so that it never waits for an
// answer, in a process group of its own, so that what it starts in turn ends with it; it dies
// with this process. Its standard output goes to the handler as it comes, the last line of its
// error output to the result.
class TChildRun {
 public:
  enum class TEnd {
    exited,
    crashed,
    not_started,
    stopped,
    timed_out,
    stalled,
    too_much_output,
    cut
  };
  struct TProgram {
    std::string program;
    std::vector<std::string> arguments;
    std::optional<QProcessEnvironment> environment{};  // none: this process's own
    int folder = -1;               // the working directory, entered by descriptor; -1: this one
    std::vector<int> inherited{};  // descriptors left open for it
    bool output = true;            // false: its standard output goes to the null device
    std::string error_mark{};      // how the error lines that name its failure begin
    std::size_t keep_error_output = 0;  // bytes of its error output kept whole
  };
  struct TLimits {
    TStopSignal* stop = nullptr;
    std::chrono::milliseconds time_limit{0};   // the whole run; 0: none
    std::chrono::milliseconds stall_limit{0};  // without a byte of output; 0: none
    std::size_t output_limit = 0;              // bytes of standard output; 0: none
  };
  struct TResult {
    TEnd end = TEnd::exited;
    int exit_code = -1;  // when it exited
    std::string start_error;
    // Of its error output: the last line that begins with the mark, else the last line.
    std::string error_line;
    std::string error_output;  // the first keep_error_output bytes of it
    // Killed, it did not end within end_limit: asleep where even a kill waits (a file system
    // that does not answer). It was left to end on its own, and is reaped when it does.
    bool left_running = false;
  };
  // How long the end of a killed program is waited for: far longer than any takes to die that
  // can, and short enough that one that cannot never holds up the window.
  static constexpr std::chrono::milliseconds end_limit{3000};

  explicit TChildRun(TProgram program);
  ~TChildRun();
  TChildRun(const TChildRun&) = delete;
  TChildRun& operator=(const TChildRun&) = delete;

  // Each piece of standard output as it comes.
  void on_output(std::function<void(std::string_view)> handler) { m_output = std::move(handler); }
  // Each line of standard output, whole, without its end; a line longer than line_limit is none
  // of the caller's and is dropped.
  void on_output_line(std::function<void(std::string_view)> handler, std::size_t line_limit);
  // From a handler: the run ends now, killed with all it started (TEnd::cut).
  void cut();
  // From a handler: while held, silence is no stall (yt-dlp joining video and sound says
  // nothing until it is done, however long that takes on a slow disk); Stop still ends it.
  void hold_stall() { m_stall_held = true; }
  // Waits until the program ends, stop is raised, a limit passes or a handler cuts; in all but
  // the first case it is killed at once. Whatever the end, what it started in its group ends.
  // Never waits for a killed program longer than end_limit.
  TResult run(const TLimits& limits);

 private:
  struct TRunning;
  TProgram m_program;
  std::function<void(std::string_view)> m_output;
  bool m_stall_held = false;
  TRunning* m_running = nullptr;
};

// The programs that were killed and have not ended yet, each left to end on its own.
std::size_t children_left_running();

}  // namespace clipwell
