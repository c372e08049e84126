#include "download/room.h"

#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <limits>

#include "text/text.h"

namespace clipwell {

std::string room_problem(int fd, std::int64_t length, std::int64_t have) {
  struct statvfs space {};
  if (::fstatvfs(fd, &space) != 0) return {};
  const long bits = ::fpathconf(fd, _PC_FILESIZEBITS);
  // FAT says 32: its largest file is 4 GiB less a byte.
  const std::int64_t largest = bits <= 0 || bits >= 64 ? std::numeric_limits<std::int64_t>::max()
                                                       : (std::int64_t{1} << bits) - 1;
  // A file system that reports no sizes at all (ramfs) has room it does not tell: unknown.
  if (space.f_blocks == 0)
    return room_problem(length, have, std::numeric_limits<std::int64_t>::max(), largest);
  const auto free = static_cast<std::int64_t>(
      std::min<unsigned long long>(static_cast<unsigned long long>(space.f_bavail) * space.f_frsize,
                                   std::numeric_limits<std::int64_t>::max()));
  return room_problem(length, have, free, largest);
}

std::string room_problem(std::int64_t length, std::int64_t have, std::int64_t free,
                         std::int64_t largest) {
  if (length > largest)
    return "The video is " + format_size(length) +
           ", but the save folder's file system holds files of at most " + format_size(largest);
  if (length - have > free)
    return std::string(have > 0 ? "The rest of the video is " : "The video is ") +
           format_size(length - have) + ", but the save folder has only " + format_size(free) +
           " free";
  return {};
}

}  // namespace clipwell
