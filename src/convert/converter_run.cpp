/*
 * Runs a program through TChildRun, waits for it, and flattens the way it ended into the plain
 * fields that the conversion code turns into a failure message.
 */
#include "convert/converter_run.h"

namespace clipwell {

TRunResult run_and_wait(const std::string& program, const std::vector<std::string>& arguments,
                        const std::vector<int>& inherited, TStopSignal* cancel,
                        std::size_t keep_output) {
  // Nobody reads the converter's standard output; its error output says why it failed.
  TChildRun run({.program = program,
                 .arguments = arguments,
                 .inherited = inherited,
                 .output = false,
                 .keep_error_output = keep_output});
  const TChildRun::TResult ran = run.run({.stop = cancel});
  TRunResult result;
  result.started = ran.end != TChildRun::TEnd::not_started;
  // Any end other than a normal exit gives -1, which run_failure takes for an unexpected stop.
  result.exit_code = ran.end == TChildRun::TEnd::exited ? ran.exit_code : -1;
  result.error = ran.end == TChildRun::TEnd::not_started ? ran.start_error
                 : ran.end == TChildRun::TEnd::crashed   ? "it crashed"
                                                         : "";
  // A stopped run also has started true and exit_code -1, so callers must test this before the
  // code, or a cancel would read as a crash.
  result.cancelled = ran.end == TChildRun::TEnd::stopped;
  result.last_line = ran.error_line;
  result.output = ran.error_output;
  result.left_running = ran.left_running;
  return result;
}

}  // namespace clipwell
