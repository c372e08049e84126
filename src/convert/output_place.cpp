#include "convert/output_place.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "download/file_stream.h"
#include "download/working_name.h"

namespace clipwell {

namespace {

// "Clip live (2).avi" for "Clip live.avi" and 2.
std::string name_beside(const std::string& target, int number) {
  const std::size_t dot = target.rfind('.');
  const std::size_t stem = dot == std::string::npos || dot == 0 ? target.size() : dot;
  return target.substr(0, stem) + " (" + std::to_string(number) + ")" + target.substr(stem);
}

// A write that failed where no room is left failed for want of room, whatever the file system
// called it: fusefat says EPERM.
bool no_room_left(int fd) {
  struct statvfs space {};
  return ::fstatvfs(fd, &space) == 0 && space.f_blocks > 0 && space.f_bavail == 0;
}

// Writes all of the bytes, however few each write takes; false with errno when one takes none.
bool write_all(int fd, const char* bytes, std::size_t size) {
  for (ssize_t written; size > 0; bytes += written, size -= static_cast<std::size_t>(written))
    if ((written = ::write(fd, bytes, size)) <= 0) {
      if (written == 0) errno = ENOSPC;
      return false;
    }
  return true;
}

// Copies the size bytes of from into to, both from their start; false with errno when the copy
// is not whole.
bool copy_bytes(int from, int to, off_t size) {
  bool by_kernel = true;
  char buffer[1 << 16];
  for (off_t copied = 0; copied < size;) {
    const auto most = static_cast<std::size_t>(size - copied);
    const ssize_t n = by_kernel ? ::copy_file_range(from, nullptr, to, nullptr, most, 0)
                                : ::read(from, buffer, std::min(most, sizeof buffer));
    if (by_kernel && n < 0 && copied == 0 &&
        (errno == EXDEV || errno == EINVAL || errno == ENOSYS || errno == EOPNOTSUPP)) {
      by_kernel = false;  // not between these files: read and write instead
      continue;
    }
    if (n == 0) errno = EIO;  // the source ended before its size
    if (n <= 0) return false;
    if (!by_kernel && !write_all(to, buffer, static_cast<std::size_t>(n))) return false;
    copied += n;
  }
  return true;
}

// The file that info describes still stands at the name in the folder at.
bool still_at(const struct stat& info, int at, const std::string& name) {
  struct stat named {};
  return ::fstatat(at, name.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 &&
         named.st_dev == info.st_dev && named.st_ino == info.st_ino;
}

// A new hidden working file in the folder at, for writing, held by a shared lock from the start
// so that no other job's sweep takes it while it is written; -1 with errno when none can be made.
int create_working_file(int at, std::string_view ending, mode_t mode, std::string& name) {
  for (int attempt = 0; attempt < 100; ++attempt) {
    name = working_name(ending);
    const int fd =
        ::openat(at, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    if (fd < 0 && errno == EEXIST) continue;
    if (fd < 0) return -1;
    // Another job's sweep may take the fresh file before it is locked: then another name.
    if (::flock(fd, LOCK_SH | LOCK_NB) == 0 && stands_at(fd, at, name)) return fd;
    ::close(fd);
  }
  errno = EEXIST;
  return -1;
}

// Gives the file at from the name to by a copy, where neither a rename that never replaces nor a
// second name can be had (FAT through FUSE). The copy is made under a hidden working name and
// takes the name to only once it is whole on the disk, so a copy cut short (a full disk, a kill)
// never stands at the name: a later job's sweep removes it. The name is taken by an exclusive
// create, which keeps EEXIST meaning that something stands there, and the whole copy is renamed
// over that empty file of its own. The source goes only then; a copy that fails takes away its
// own files, never another one.
bool copy_without_replacing(int at, const std::string& from, const std::string& to) {
  // Nothing to copy for when something stands at the name already.
  struct stat there {};
  if (::fstatat(at, to.c_str(), &there, AT_SYMLINK_NOFOLLOW) == 0) {
    errno = EEXIST;
    return false;
  }
  const int source = ::openat(at, from.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (source < 0) return false;
  struct stat info {};
  std::string working;
  const int copy = ::fstat(source, &info) == 0
                       ? create_working_file(at, ".part", info.st_mode & 07777, working)
                       : -1;
  int error = errno;
  bool whole = false;
  if (copy >= 0) {
    // The source's own mode whatever the umask, as a rename keeps it; FAT keeps none and refuses.
    ::fchmod(copy, info.st_mode & 07777);
    whole = copy_bytes(source, copy, info.st_size) && ::fsync(copy) == 0;
    error = errno;
    if (!whole && no_room_left(copy)) error = ENOSPC;
    if (whole) {
      const int name =
          ::openat(at, to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
      struct stat made {};
      whole = name >= 0 && ::fstat(name, &made) == 0;
      error = errno;
      // Closed before the copy is renamed over it: FUSE keeps a file that is replaced while
      // open under a hidden name of its own.
      if (name >= 0) ::close(name);
      if (whole) {
        // Only over the file just made: one put in its place since stays, and is asked about.
        whole = still_at(made, at, to);
        error = EEXIST;
        if (whole && ::renameat(at, working.c_str(), at, to.c_str()) != 0) {
          error = errno;
          whole = false;
        }
        if (!whole && still_at(made, at, to)) ::unlinkat(at, to.c_str(), 0);
      }
    }
    struct stat copied {};
    const bool known = ::fstat(copy, &copied) == 0;
    // Closed first, for the same reason: a half copy goes, not under FUSE's name for it.
    ::close(copy);
    if (!whole && known && still_at(copied, at, working)) ::unlinkat(at, working.c_str(), 0);
  }
  ::close(source);
  if (whole) ::unlinkat(at, from.c_str(), 0);
  errno = error;
  return whole;
}

// Gives the file at from the name to, in the folder at, unless something stands there already.
bool rename_without_replacing(int at, const std::string& from, const std::string& to) {
  if (::renameat2(at, from.c_str(), at, to.c_str(), RENAME_NOREPLACE) == 0) return true;
  if (errno != EINVAL) return false;
  // A file system that knows no such rename (NFS, some FUSE ones): a second name, which is never
  // given where one stands, then the first one goes.
  if (::linkat(at, from.c_str(), at, to.c_str(), 0) == 0) {
    ::unlinkat(at, from.c_str(), 0);
    return true;
  }
  // Nor second names (FAT through FUSE): a copy.
  if (errno != EPERM) return false;
  return copy_without_replacing(at, from, to);
}

}  // namespace

// Gives the new file at from the target's name, never replacing a file there that the user did
// not agree to replace: one that appeared since the question, or another than the one agreed to,
// brings the question again. A No puts the new file beside the target under a free name.
TPlaced put_in_place(TOutputPlace& place, const std::string& from, TConversionReport& job) {
  const int at = place.folder.descriptor();
  const std::string target_path = place.folder.path_of(place.target);
  const auto could_not = [&](const std::string& path) {
    return TPlaced{"The video could not be saved as \"" + path + "\" (" + std::strerror(errno) +
                   ")"};
  };
  for (;;) {
    if (rename_without_replacing(at, from, place.target)) return {};
    if (errno != EEXIST) return could_not(target_path);
    const std::optional<TFileId> there = place.folder.entry(place.target);
    if (!there) continue;  // gone again
    if (place.agreed == there) {
      // Exactly the file the user agreed to replace.
      if (::renameat(at, from.c_str(), at, place.target.c_str()) == 0) return {};
      return could_not(target_path);
    }
    if (!job.ask_overwrite(target_path, true)) break;
    place.agreed = there;
  }
  const std::string kept_target = "\"" + target_path + "\" appeared during the job and was kept";
  for (int number = 2; number < 100; ++number) {
    const std::string beside = name_beside(place.target, number);
    if (rename_without_replacing(at, from, beside))
      return {kept_target + ". " + place.folder.kept_as("new video", "was", beside), true};
    if (errno != EEXIST) break;
  }
  // No name beside it could be had: the new video is not made, and the download stays.
  return {kept_target + "; the new video could not be saved beside it"};
}

}  // namespace clipwell
