#pragma once
// One run of yt-dlp as a child process, waited for in a local event loop like every other wait:
// what asking it about a link and having it fetch a manifest share.

#include <QDate>
#include <QProcessEnvironment>
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "event/stop_signal.h"
#include "resolve/ytdlp.h"

namespace clipwell {

// The program runs with standard input from the null device, so that it never waits for an
// answer, in a process group of its own, so that what it starts in turn ends with it; it dies
// with this process. Its standard output goes to the handler as it comes, its error output to
// the error line.
class TYtdlpRun {
 public:
  enum class TEnd { exited, stopped, timed_out, stalled, cut, not_started, crashed };
  struct TResult {
    TEnd end = TEnd::exited;
    int exit_code = -1;
    std::string error_line;  // of the error output
    std::string start_error;
  };
  struct TLimits {
    TStopSignal* stop = nullptr;
    std::chrono::milliseconds time_limit{0};   // the whole run; 0: none
    std::chrono::milliseconds stall_limit{0};  // without a byte of output; 0: none
    int folder = -1;  // the working directory, entered by descriptor; -1: this one
  };

  TYtdlpRun(const std::string& program, const std::vector<std::string>& arguments,
            const QProcessEnvironment& environment);
  // Each piece of standard output as it comes.
  void on_output(std::function<void(std::string_view)> handler) { m_output = std::move(handler); }
  // From the handler: the run ends now, killed with all it started (TEnd::cut).
  void cut();
  // From the handler: while held, silence is no stall (yt-dlp joining video and sound says
  // nothing until it is done, however long that takes on a slow disk); Stop still ends it.
  void hold_stall() { m_stall_held = true; }
  // Waits until the program ends, stop is raised, a limit passes or the handler cuts; in all but
  // the first case it is killed at once. Whatever the end, what it started in its group ends.
  TResult run(const TLimits& limits);

 private:
  std::string m_program;
  std::vector<std::string> m_arguments;
  QProcessEnvironment m_environment;
  std::function<void(std::string_view)> m_output;
  std::function<void()> m_cut;
  bool m_stall_held = false;
};

// What a run that ended badly says ("yt-dlp crashed: ...", "yt-dlp: ERROR: ..."); empty when it
// exited well. Stops and limits are the caller's to word.
std::string ytdlp_run_failure(const TYtdlpRun::TResult& run);

// The failure with the note above when the program is outdated; none when stop was raised while
// its version was asked.
std::optional<std::string> with_outdated_note(const std::string& failure,
                                              const std::string& program, TStopSignal* stop,
                                              QDate today);

}  // namespace clipwell
