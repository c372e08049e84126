#include "download/file_stream.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "text/text.h"

namespace clipwell {

std::string join_path(std::string_view folder, std::string_view name) {
  std::string path(folder);
  path += static_cast<char>(std::filesystem::path::preferred_separator);
  path += name;
  return path;
}

TFileStream::TFileStream(std::string path, TCreate create) : m_path(std::move(path)) {
  const bool executable = create == TCreate::new_private_executable;
  m_fd = executable
             ? ::open(m_path.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC | O_NOFOLLOW, 0700)
             : ::open(m_path.c_str(), O_CREAT | O_TRUNC | O_RDWR | O_CLOEXEC, 0666);
  if (m_fd < 0) throw TFailure("Cannot create file \"" + m_path + "\". " + std::strerror(errno));
  // Whatever the umask, the owner must be able to run it.
  if (executable) ::fchmod(m_fd, 0700);
}

TFileStream::~TFileStream() { close(); }

void TFileStream::write(std::string_view block) {
  while (!block.empty()) {
    const ssize_t written = ::write(m_fd, block.data(), block.size());
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0)
      throw TFailure("Error writing to file \"" + m_path + "\". " +
                     std::strerror(written < 0 ? errno : ENOSPC));
    block.remove_prefix(static_cast<std::size_t>(written));
  }
}

void TFileStream::close() {
  if (m_fd >= 0) ::close(m_fd);
  m_fd = -1;
}

}  // namespace clipwell
