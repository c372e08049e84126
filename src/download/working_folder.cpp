#include "download/working_folder.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "download/file_stream.h"
#include "download/working_name.h"

namespace clipwell {

namespace {

// Deeper than any folder a fetch makes; what lies below is left rather than recursed into
// without end.
constexpr int depth_limit = 16;

void remove_contents(int fd, int depth) {
  const int listing = ::openat(fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  DIR* folder = listing >= 0 ? ::fdopendir(listing) : nullptr;
  if (!folder) {
    if (listing >= 0) ::close(listing);
    return;
  }
  // The names first: a listing changed while it is read may skip some.
  std::vector<std::string> names;
  while (const dirent* entry = ::readdir(folder)) {
    const std::string_view name = entry->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
  }
  ::closedir(folder);
  for (const std::string& name : names) {
    struct stat info {};
    if (::fstatat(fd, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (S_ISDIR(info.st_mode) && depth < depth_limit) {
      // O_NOFOLLOW: a folder swapped for a link meanwhile is not entered; the link goes below.
      const int sub = ::openat(fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (sub >= 0) {
        remove_contents(sub, depth + 1);
        ::close(sub);
        ::unlinkat(fd, name.c_str(), AT_REMOVEDIR);
        continue;
      }
    }
    ::unlinkat(fd, name.c_str(), 0);
  }
}

}  // namespace

void remove_folder_contents(int fd) { remove_contents(fd, 0); }

TWorkingFolder::TWorkingFolder(const TSaveFolder& folder) : m_folder(folder.descriptor()) {
  for (int attempt = 0; attempt < 100; ++attempt) {
    m_name = working_name(".d");
    m_path = folder.path_of(m_name);
    if (::mkdirat(m_folder, m_name.c_str(), 0700) != 0) {
      if (errno == EEXIST) continue;
      throw TFailure("Cannot create folder \"" + m_path + "\". " + std::strerror(errno));
    }
    // Another job's sweep may take the fresh folder for a leftover before it is locked: only a
    // folder that still stands at the name once locked is this job's.
    m_fd = ::openat(m_folder, m_name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (m_fd < 0) continue;
    // A file system that keeps no locks keeps none for a sweep either: the folder is as safe.
    const bool locked = ::flock(m_fd, LOCK_SH | LOCK_NB) == 0 || errno != EWOULDBLOCK;
    if (locked && stands_at(m_fd, m_folder, m_name)) {
      // Whatever the umask, the owner alone, and fully.
      ::fchmod(m_fd, 0700);
      return;
    }
    ::close(m_fd);
    m_fd = -1;
  }
  throw TFailure("Cannot create folder \"" + m_path + "\". " + std::strerror(EBUSY));
}

TWorkingFolder::~TWorkingFolder() { remove(); }

void TWorkingFolder::remove() {
  if (m_fd < 0) return;
  remove_folder_contents(m_fd);
  // Only the folder made: whatever was put at its name since stays.
  if (stands_at(m_fd, m_folder, m_name)) ::unlinkat(m_folder, m_name.c_str(), AT_REMOVEDIR);
  ::close(m_fd);
  m_fd = -1;
}

void remove_leftover_working_folder(int at, const std::string& name) {
  const int fd = ::openat(at, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return;
  struct stat info {};
  // A running job holds the lock of its working folder.
  if (::fstat(fd, &info) == 0 && S_ISDIR(info.st_mode) && info.st_uid == ::geteuid() &&
      ::flock(fd, LOCK_EX | LOCK_NB) == 0 && stands_at(fd, at, name)) {
    remove_folder_contents(fd);
    if (stands_at(fd, at, name)) ::unlinkat(at, name.c_str(), AT_REMOVEDIR);
  }
  ::close(fd);
}

}  // namespace clipwell
