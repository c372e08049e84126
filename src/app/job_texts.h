#pragma once
// What the window says about a job's file: the overwrite question and how a saved file is
// announced (the desktop notification and the status bar's outcome).

#include <QString>
#include <cstdint>
#include <string>

namespace clipwell {

// The overwrite question about a file that appeared while the job ran, naming the file at
// target_path: the folder may hold several by then, so the user sees which one is meant.
std::string overwrite_question_about(const std::string& target_path);
// The question before a kept download of another link is started over.
std::string replace_partial_question_about(const std::string& kept_path);

// "Saved <name>" for a whole video, and "Saved the first 272 Kb of 963 Kb as <name>" for one that
// Stop cut short: received bytes of the total the server announced (0: none announced).
QString saved_summary(const QString& target_path, std::int64_t received, std::int64_t total);

}  // namespace clipwell
