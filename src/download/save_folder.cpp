/*
 * Holds a folder open by descriptor and looks names up relative to it. The path is resolved once
 * at construction; afterwards it serves to word messages and to be compared with the descriptor,
 * which tells a folder still in place from one moved or deleted.
 */
#include "download/save_folder.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

namespace clipwell {

std::string join_path(std::string_view folder, std::string_view name) {
  std::string path(folder);
  path += static_cast<char>(std::filesystem::path::preferred_separator);
  path += name;
  return path;
}

TSaveFolder::TSaveFolder(std::string path) : m_path(std::move(path)) {
  // The path as chosen is followed this once; from here on only the descriptor counts.
  m_fd = ::open(m_path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  // Throwing here means the destructor does not run, so close is not called on a descriptor that
  // never opened.
  if (m_fd < 0)
    throw TFailure("The save folder \"" + m_path + "\" does not exist. Choose another folder");
}

TSaveFolder::~TSaveFolder() { ::close(m_fd); }

std::optional<TFileId> TSaveFolder::entry(const std::string& name) const {
  struct stat info {};
  if (::fstatat(m_fd, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) return std::nullopt;
  return TFileId{info.st_dev, info.st_ino};
}

bool TSaveFolder::in_place() const {
  struct stat opened {
  }, named{};
  // A folder deleted while open can still answer fstat, so the link count is checked too; another
  // folder now standing at the path differs in device or inode.
  return ::fstat(m_fd, &opened) == 0 && opened.st_nlink > 0 &&
         ::stat(m_path.c_str(), &named) == 0 && opened.st_dev == named.st_dev &&
         opened.st_ino == named.st_ino;
}

bool TSaveFolder::deleted() const {
  struct stat opened {};
  return ::fstat(m_fd, &opened) != 0 || opened.st_nlink == 0;
}

std::string TSaveFolder::kept_as(const std::string& what, const std::string& is,
                                 const std::string& name) const {
  if (in_place()) return "The " + what + " " + is + " kept as \"" + path_of(name) + "\"";
  if (deleted())
    return "The save folder \"" + m_path + "\" was deleted during the job, and the " + what +
           " with it";
  return "The " + what + " " + is + " kept as \"" + name +
         "\" in the save folder, which was moved away from \"" + m_path + "\" during the job";
}

}  // namespace clipwell
