#pragma once
// A private hidden folder in the save folder, for a program that writes by path (yt-dlp with its
// fragments and temporary files): made by this job, held by a lock for as long as it lives, and
// removed with everything in it when it ends. A later job's sweep removes one that a killed job
// left behind.

#include <string>

#include "download/save_folder.h"

namespace clipwell {

class TWorkingFolder {
 public:
  // A new folder under a hidden working name ending in ".d", that only the owner can enter.
  // Fails with "Cannot create folder "path". reason".
  explicit TWorkingFolder(const TSaveFolder& folder);
  // Removes the folder and all in it.
  ~TWorkingFolder();
  TWorkingFolder(const TWorkingFolder&) = delete;
  TWorkingFolder& operator=(const TWorkingFolder&) = delete;

  int descriptor() const { return m_fd; }
  const std::string& name() const { return m_name; }
  const std::string& path() const { return m_path; }
  // Removes what is in the folder and the folder itself, if it still stands at its name.
  void remove();

 private:
  int m_folder;
  std::string m_name;
  std::string m_path;
  int m_fd = -1;
};

// Removes everything in the folder behind fd, sub-folders included; a link is removed itself,
// never followed.
void remove_folder_contents(int fd);

// Removes the folder at name in the folder at, with all in it, when it is a leftover: a folder of
// this user's that no running job holds. A link of that name is left alone, and so is its target.
void remove_leftover_working_folder(int at, const std::string& name);

}  // namespace clipwell
