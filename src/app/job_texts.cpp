/*
 * Words the questions and the outcome for a job's file from its path and byte counts.
 */
#include "app/job_texts.h"

#include <QFileInfo>
#include <filesystem>

#include "text/text.h"

namespace clipwell {

std::string overwrite_question_about(const std::string& target_path) {
  return "The target file \"" + std::filesystem::path(target_path).filename().string() +
         "\" already exists. Do you want overwrite it?";
}

std::string replace_partial_question_about(const std::string& kept_path) {
  return "The partial download of another video with the same title is kept as \"" + kept_path +
         "\". Do you want to start it over with this link?";
}

QString saved_summary(const QString& target_path, std::int64_t received, std::int64_t total) {
  const QString name = QFileInfo(target_path).fileName();
  // With no total to compare against, the file counts as whole; 299 of 300 bytes does not.
  if (total <= 0 || received >= total) return "Saved " + name;
  // The name is appended as a QString, outside the local 8-bit conversion, which could lose
  // characters.
  return QString::fromLocal8Bit("Saved the first " + format_size(received) + " of " +
                                format_size(total) + " as ") +
         name;
}

}  // namespace clipwell
