#include "download/working_name.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QRandomGenerator>
#include <algorithm>

#include "download/file_stream.h"
#include "download/working_folder.h"

namespace clipwell {

namespace {

constexpr std::string_view digits = "0123456789";
constexpr std::string_view lower_case = "abcdefghijklmnopqrstuvwxyz";
constexpr std::string_view upper_case = "ABCDEFGHIJKLMNOPQRSTUVWXYZ";
// The mask of the random part of a working file's name.
constexpr std::string_view working_mask = "123456";

std::string pool_of(char mask_digit) {
  int v = mask_digit >= '0' && mask_digit <= '9' ? mask_digit - '0' : 0;
  // A digit that selects nothing draws from every pool rather than from none.
  if (v == 0) v = 7;
  std::string pool;
  if (v >= 4) {
    pool += digits;
    v -= 4;
  }
  if (v >= 2) {
    pool += lower_case;
    v -= 2;
  }
  if (v >= 1) pool += upper_case;
  return pool;
}

// A name that working_name() gives: a dot, six characters, each from the pools its digit of the
// mask selects, then "_qrtx" and the ending. Without the dot the name is not one clipwell makes,
// so the file is someone else's.
bool is_working_name(std::string_view name) {
  if (!name.starts_with('.')) return false;
  name.remove_prefix(1);
  const std::string_view rest = name.substr(std::min<std::size_t>(name.size(), 6));
  if (name.size() < 6 || (rest != "_qrtx.exe" && rest != "_qrtx.part" && rest != "_qrtx.d"))
    return false;
  const std::string_view mask = working_mask;
  for (std::size_t i = 0; i < mask.size(); ++i)
    if (pool_of(mask[i]).find(name[i]) == std::string::npos) return false;
  return true;
}

}  // namespace

std::string random_name(std::string_view mask) {
  // The system's generator: names that another job, or someone who saw the last one, cannot
  // foretell.
  QRandomGenerator& generator = *QRandomGenerator::system();
  std::string name;
  name.reserve(mask.size());
  for (const char digit : mask) {
    const std::string pool = pool_of(digit);
    name += pool[static_cast<std::size_t>(generator.bounded(static_cast<int>(pool.size())))];
  }
  return name;
}

std::string working_name(std::string_view ending) {
  return "." + random_name(working_mask) + "_qrtx" + std::string(ending);
}

void remove_leftover_working_files(const TSaveFolder& save_folder) {
  const int listing = ::openat(save_folder.descriptor(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  DIR* folder = listing >= 0 ? ::fdopendir(listing) : nullptr;
  if (!folder) {
    if (listing >= 0) ::close(listing);
    return;
  }
  const int at = save_folder.descriptor();
  while (const dirent* entry = ::readdir(folder)) {
    const std::string name = entry->d_name;
    if (!is_working_name(name)) continue;
    if (name.ends_with(".d")) {
      remove_leftover_working_folder(at, name);
      continue;
    }
    // O_NOFOLLOW: a link of that name is left alone, and so is what it points to.
    const int fd = ::openat(at, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) continue;
    struct stat info {};
    // A running job holds the lock of each of its working files.
    if (::fstat(fd, &info) == 0 && S_ISREG(info.st_mode) && info.st_nlink == 1 &&
        info.st_uid == ::geteuid() && ::flock(fd, LOCK_EX | LOCK_NB) == 0 &&
        stands_at(fd, at, name))
      ::unlinkat(at, name.c_str(), 0);
    ::close(fd);
  }
  ::closedir(folder);
}

}  // namespace clipwell
