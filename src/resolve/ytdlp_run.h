#pragma once
// yt-dlp as a child process: what asking it about a link, having it fetch a manifest and asking
// its version share, and what a run of it that ended badly says.

#include <QProcessEnvironment>
#include <string>
#include <vector>

#include "process/child_run.h"

namespace clipwell {

// yt-dlp with its arguments and environment, run in the folder (by descriptor; -1: this one);
// its error lines that begin "ERROR:" are the ones that say why it failed.
TChildRun::TProgram ytdlp_program(const std::string& program,
                                  const std::vector<std::string>& arguments,
                                  const QProcessEnvironment& environment, int folder = -1);

// What a run that ended badly says ("yt-dlp crashed: ...", "yt-dlp: ERROR: ..."); empty when it
// exited well. Stops and limits are the caller's to word.
std::string ytdlp_run_failure(const TChildRun::TResult& run);

// The message, and after it that yt-dlp did not end when it was killed, when it did not.
std::string with_left_running_note(const std::string& message, const TChildRun::TResult& run);

}  // namespace clipwell
