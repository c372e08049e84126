#include "download/file_stream.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace clipwell {

namespace {

[[noreturn]] void creation_failed(const std::string& path, int number) {
  throw TFailure("Cannot create file \"" + path + "\". " + std::strerror(number));
}

// A leftover worth going on from: a plain file of this user's that no other name shares, so
// writing to it can change nothing else.
bool keepable(int fd) {
  struct stat info {};
  return ::fstat(fd, &info) == 0 && S_ISREG(info.st_mode) && info.st_nlink == 1 &&
         info.st_uid == ::geteuid();
}

// Opens the temporary download for this job alone. The lock (flock, released when the
// descriptor closes, also when the program dies) tells a leftover from one that a running job
// in this or another process is writing. A leftover is removed, or kept when keep is set and it
// can be.
int claim(int folder, const std::string& name, const std::string& path, bool keep) {
  for (int attempt = 0; attempt < 3; ++attempt) {
    const int fd =
        ::openat(folder, name.c_str(), O_CREAT | O_EXCL | O_RDWR | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd >= 0) {
      // Another job may take the fresh file for a leftover before it is locked: only a file that
      // still stands at the name once locked is this job's.
      if (::flock(fd, LOCK_EX | LOCK_NB) == 0 && stands_at(fd, folder, name)) return fd;
      ::close(fd);
      continue;
    }
    if (errno != EEXIST) creation_failed(path, errno);
    // Opened for writing where it may be, so that a leftover kept is written through the very
    // descriptor that holds its lock: a lock never passes between descriptors, which would leave
    // a moment with none.
    int old = ::openat(folder, name.c_str(), O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (old < 0 && errno != ELOOP && errno != ENOENT)
      old = ::openat(folder, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (old < 0 && errno == ENOENT) continue;  // gone again
    if (old < 0) {
      if (errno != ELOOP) creation_failed(path, errno);
      ::unlinkat(folder, name.c_str(), 0);  // a link: removes the link, never its target
      continue;
    }
    struct stat info {};
    const bool regular = ::fstat(old, &info) == 0 && S_ISREG(info.st_mode);
    const bool held = regular && ::flock(old, LOCK_EX | LOCK_NB) != 0;
    if (!regular) {
      ::close(old);
      if (S_ISDIR(info.st_mode)) creation_failed(path, EISDIR);
      // Never written to, never removed: say what stands there.
      throw TFailure("Cannot create file \"" + path + "\". " +
                     (S_ISFIFO(info.st_mode) ? "A named pipe stands at that name"
                                             : "A special file stands at that name"));
    }
    const bool writable = (::fcntl(old, F_GETFL) & O_ACCMODE) == O_RDWR;
    if (keep && !held && writable && keepable(old) && stands_at(old, folder, name)) {
      ::fcntl(old, F_SETFL, ::fcntl(old, F_GETFL) & ~O_NONBLOCK);
      return old;
    }
    if (held) {
      ::close(old);
      throw TFileBusy();
    }
    if (stands_at(old, folder, name) && ::unlinkat(folder, name.c_str(), 0) != 0 &&
        errno != ENOENT) {
      // Another user's file in a shared folder, say: it is not ours to replace.
      const int error = errno;
      ::close(old);
      throw TFailure("Cannot create file \"" + path +
                     "\". A file that clipwell may not replace stands at that name (" +
                     std::strerror(error) + ")");
    }
    ::close(old);
  }
  throw TFileBusy();
}

// A new file, never one that stood at the name before, held by a shared lock from the start: a
// later job tells a working file from a leftover by it, and a second descriptor of the file can
// take it before this one closes. Another process sweeping leftovers may take the fresh file for
// one in the moment before it is locked; only a file that still stands at the name once locked
// is this job's, and the name is made again when the sweep took it.
int create_locked(int folder, const std::string& name, const std::string& path, bool program) {
  const int flags = O_CREAT | O_EXCL | (program ? O_WRONLY : O_RDWR) | O_NOFOLLOW | O_CLOEXEC;
  for (int attempt = 0;; ++attempt) {
    const int fd = ::openat(folder, name.c_str(), flags, program ? 0700 : 0666);
    if (fd < 0) {
      // Only the sweep's own leftover of our file may stand there on a later attempt: it is
      // about to go.
      if (errno == EEXIST && attempt > 0 && attempt < 200) {
        ::usleep(1000);
        continue;
      }
      creation_failed(path, errno);
    }
    if (::flock(fd, LOCK_SH | LOCK_NB) == 0 && stands_at(fd, folder, name)) {
      // Whatever the umask, the owner must be able to run it.
      if (program) ::fchmod(fd, 0700);
      return fd;
    }
    ::close(fd);
    if (attempt >= 200) creation_failed(path, EBUSY);
  }
}

}  // namespace

bool stands_at(int fd, int folder, const std::string& name) {
  struct stat opened {
  }, named{};
  return ::fstat(fd, &opened) == 0 &&
         ::fstatat(folder, name.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 &&
         opened.st_dev == named.st_dev && opened.st_ino == named.st_ino;
}

TFileStream::TFileStream(std::string path, TCreate create)
    : TFileStream(AT_FDCWD, path, path, create) {}

TFileStream::TFileStream(const TSaveFolder& folder, std::string name, TCreate create)
    : TFileStream(folder.descriptor(), name, folder.path_of(name), create) {}

TFileStream::TFileStream(const TSaveFolder& folder, std::string name, int descriptor)
    : m_folder(folder.descriptor()),
      m_name(std::move(name)),
      m_path(folder.path_of(m_name)),
      m_create(TCreate::new_file),
      m_fd(descriptor) {
  const off_t end = ::lseek(m_fd, 0, SEEK_END);
  m_written = end > 0 ? end : 0;
}

TFileStream::TFileStream(int folder, std::string name, std::string path, TCreate create)
    : m_folder(folder), m_name(std::move(name)), m_path(std::move(path)), m_create(create) {
  switch (create) {
    case TCreate::claimed:
    case TCreate::resumable:
      m_fd = claim(m_folder, m_name, m_path, create == TCreate::resumable);
      if (m_fd >= 0) m_written = ::lseek(m_fd, 0, SEEK_END);
      break;
    case TCreate::new_file:
    case TCreate::new_private_executable:
      m_fd = create_locked(m_folder, m_name, m_path, create == TCreate::new_private_executable);
      break;
  }
}

TFileStream::~TFileStream() { close(); }

// Each block goes where the file ends.
void TFileStream::write(std::string_view block) { write_at(m_written, block); }

void TFileStream::write_at(std::int64_t offset, std::string_view block) {
  while (!block.empty()) {
    const ssize_t written = ::pwrite(m_fd, block.data(), block.size(), offset);
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0)
      throw TFailure("Error writing to file \"" + m_path + "\". " +
                     std::strerror(written < 0 ? errno : ENOSPC));
    block.remove_prefix(static_cast<std::size_t>(written));
    offset += written;
    m_written = std::max(m_written, offset);
  }
}

void TFileStream::truncate_to(std::int64_t size) {
  if (size == 0) {
    // A new file instead: FAT through FUSE refuses every write to a file cut to nothing. The
    // file goes from its name while this stream still holds its lock, and the name is made and
    // locked anew as the first file was; a job that took the name in between keeps it.
    if (stands()) ::unlinkat(m_folder, m_name.c_str(), 0);
    close();
    m_written = 0;
    m_fd =
        m_create == TCreate::claimed || m_create == TCreate::resumable
            ? claim(m_folder, m_name, m_path, false)
            : create_locked(m_folder, m_name, m_path, m_create == TCreate::new_private_executable);
    return;
  }
  if (::ftruncate(m_fd, size) != 0 || ::lseek(m_fd, size, SEEK_SET) != size)
    throw TFailure("Error writing to file \"" + m_path + "\". " + std::strerror(errno));
  m_written = size;
}

bool TFileStream::stands() const { return m_fd >= 0 && stands_at(m_fd, m_folder, m_name); }

void TFileStream::remove() {
  // Only the file this stream made: whatever was put at its name since stays.
  if (stands()) ::unlinkat(m_folder, m_name.c_str(), 0);
  close();
}

bool TFileStream::rename_to(const std::string& name) {
  if (!stands()) return false;
  bool moved = ::renameat2(m_folder, m_name.c_str(), m_folder, name.c_str(), RENAME_NOREPLACE) == 0;
  // Without such a rename, a second name, which is never made over anything, and the first goes.
  if (!moved && (errno == EINVAL || errno == ENOSYS) &&
      ::linkat(m_folder, m_name.c_str(), m_folder, name.c_str(), 0) == 0) {
    ::unlinkat(m_folder, m_name.c_str(), 0);
    moved = true;
  }
  if (!moved) return false;
  const std::size_t cut = m_path.size() - m_name.size();
  m_path = m_path.substr(0, cut) + name;
  m_name = name;
  return true;
}

void TFileStream::close() {
  if (m_fd >= 0) ::close(m_fd);
  m_fd = -1;
}

int reopen_read_only(int fd) { return ::open(descriptor_path(fd).c_str(), O_RDONLY | O_CLOEXEC); }

std::string descriptor_path(int fd) { return "/proc/self/fd/" + std::to_string(fd); }

}  // namespace clipwell
