#pragma once
// The save folder, opened once when a job begins. Every file the job touches is named relative
// to that descriptor, so a folder renamed, swapped for a link or deleted meanwhile changes
// nothing about where the job writes; messages still name files by the path as chosen.

#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>

#include "text/text.h"

namespace clipwell {

// The folder joined with a file name by the platform's separator.
std::string join_path(std::string_view folder, std::string_view name);

// One file, whatever its names: a device and an inode.
struct TFileId {
  dev_t device = 0;
  ino_t inode = 0;
  bool operator==(const TFileId&) const = default;
};

class TSaveFolder {
 public:
  // Fails with "The save folder "path" does not exist. Choose another folder".
  explicit TSaveFolder(std::string path);
  ~TSaveFolder();
  TSaveFolder(const TSaveFolder&) = delete;
  TSaveFolder& operator=(const TSaveFolder&) = delete;

  int descriptor() const { return m_fd; }
  const std::string& path() const { return m_path; }
  std::string path_of(std::string_view name) const { return join_path(m_path, name); }
  // What stands at the name, a link as itself; none when nothing does.
  std::optional<TFileId> entry(const std::string& name) const;
  // Still at its path: neither moved nor deleted since it was opened.
  bool in_place() const;
  bool deleted() const;
  // "The <what> <is> kept as "<path>"" while the folder is in place; otherwise where it is, or
  // that it went with the folder. what names the file ("partial download"), is is "is" or "was".
  std::string kept_as(const std::string& what, const std::string& is,
                      const std::string& name) const;

 private:
  std::string m_path;
  int m_fd = -1;
};

}  // namespace clipwell
