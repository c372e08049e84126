/*
 * Describes a yt-dlp run for TChildRun and turns its result into message text. Nothing is kept
 * between calls, and the caller joins the failure text and the left-running note itself.
 */
#include "resolve/ytdlp_run.h"

#include "text/text.h"

namespace clipwell {

TChildRun::TProgram ytdlp_program(const std::string& program,
                                  const std::vector<std::string>& arguments,
                                  const QProcessEnvironment& environment, int folder) {
  return {.program = program,
          .arguments = arguments,
          .environment = environment,
          .folder = folder,
          .error_mark = "ERROR:"};
}

std::string ytdlp_run_failure(const TChildRun::TResult& run) {
  if (run.end == TChildRun::TEnd::crashed)
    return "yt-dlp crashed" + (run.error_line.empty() ? "" : ": " + run.error_line);
  // An end that is neither a crash nor an exit also gives an empty text, so empty alone does not
  // mean success.
  if (run.end != TChildRun::TEnd::exited || run.exit_code == 0) return {};
  return run.error_line.empty() ? "yt-dlp ended with exit code " + std::to_string(run.exit_code)
                                : "yt-dlp: " + run.error_line;
}

std::string with_left_running_note(const std::string& message, const TChildRun::TResult& run) {
  if (!run.left_running) return message;
  // The message's own full stop goes first, or the joined text would show two.
  return text_without_closing_stops(message) +
         ". yt-dlp did not end when it was stopped; it will end once the file system it waits "
         "for answers";
}

}  // namespace clipwell
