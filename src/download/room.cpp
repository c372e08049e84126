#include "download/room.h"

#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/statvfs.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <limits>
#include <optional>
#include <sstream>

#include "text/text.h"

namespace clipwell {

namespace {

constexpr std::int64_t unlimited = std::numeric_limits<std::int64_t>::max();

// The type that the mount table gives the file system of the file behind fd ("fuse.fusefat"):
// the line of its device. Empty when it cannot be told.
std::string mount_type_of(int fd) {
  struct stat file {};
  if (::fstat(fd, &file) != 0) return {};
  const std::string device =
      std::to_string(major(file.st_dev)) + ":" + std::to_string(minor(file.st_dev));
  std::ifstream table("/proc/self/mountinfo");
  for (std::string line; std::getline(table, line);) {
    // "36 35 98:0 /mnt1 /mnt2 rw,noatime master:1 - ext3 /dev/root rw": the device third, the
    // type after the lone "-" that ends the optional fields.
    std::istringstream fields(line);
    std::string id, parent, numbers, field;
    if (!(fields >> id >> parent >> numbers) || numbers != device) continue;
    while (fields >> field)
      if (field == "-") return fields >> field ? field : std::string();
  }
  return {};
}

// The bytes free in the folder of the file behind fd, and the largest file it holds; none when
// the file system cannot be asked.
struct TRoom {
  std::int64_t free = unlimited;
  std::int64_t largest = unlimited;
};
std::optional<TRoom> room_of(int fd) {
  struct statvfs space {};
  if (::fstatvfs(fd, &space) != 0) return std::nullopt;
  TRoom room;
  // Not the C library's _PC_FILESIZEBITS: it says 32 bits for every file system it does not know
  // (tmpfs, overlayfs, FUSE), which would turn away any video over 4 GiB there.
  struct statfs system {};
  if (::fstatfs(fd, &system) == 0)
    room.largest = largest_file_size(static_cast<long>(system.f_type),
                                     system.f_type == FUSE_SUPER_MAGIC ? mount_type_of(fd) : "");
  // A file system that reports no sizes at all (ramfs) has room it does not tell: unknown.
  if (space.f_blocks > 0)
    room.free = static_cast<std::int64_t>(std::min<unsigned long long>(
        static_cast<unsigned long long>(space.f_bavail) * space.f_frsize, unlimited));
  return room;
}

// The bytes still to come that the need counts for: a guess with a quarter to spare.
std::int64_t rest_of(const TRoomNeed& need) {
  const std::int64_t rest = std::max<std::int64_t>(need.length - need.have, 0);
  return need.guessed ? rest * 4 / 5 : rest;
}

}  // namespace

std::int64_t largest_file_size(long type, std::string_view mount_type) {
  // FAT: 4 GiB less a byte, by the kernel's own driver or through FUSE by fusefat.
  constexpr std::int64_t fat_largest = (std::int64_t{1} << 32) - 1;
  if (type == MSDOS_SUPER_MAGIC) return fat_largest;
  if (type == FUSE_SUPER_MAGIC && (mount_type == "fuse.fusefat" || mount_type == "fuseblk.fusefat"))
    return fat_largest;
  return unlimited;
}

std::string room_problem(int fd, std::int64_t length, std::int64_t have, std::string_view what) {
  const std::optional<TRoom> room = room_of(fd);
  return room ? room_problem(length, have, room->free, room->largest, what) : std::string();
}

std::string room_problem_apart(int fd, const TRoomNeed& video, const TRoomNeed& sound) {
  const std::optional<TRoom> room = room_of(fd);
  if (!room) return {};
  for (const auto& [need, what] : {std::pair{&video, "video"}, std::pair{&sound, "sound"}})
    if (!need->guessed && need->length > room->largest)
      return room_problem(need->length, need->have, unlimited, room->largest, what);
  // One of them not known: the other alone.
  if (video.length <= 0 || sound.length <= 0) {
    const TRoomNeed& known = video.length > 0 ? video : sound;
    if (known.length <= 0 || rest_of(known) <= room->free) return {};
    return room_problem(known.have + rest_of(known), known.have, room->free, unlimited,
                        &known == &video ? "video" : "sound");
  }
  const std::int64_t rest = rest_of(video) + rest_of(sound);
  if (rest <= room->free) return {};
  return (video.have + sound.have > 0 ? "The rest of the video and its sound is "
                                      : "The video and its sound are ") +
         format_size(rest) + (video.have + sound.have > 0 ? "" : " together") +
         ", but the save folder has only " + format_size(room->free) + " free";
}

std::string room_problem(std::int64_t length, std::int64_t have, std::int64_t free,
                         std::int64_t largest, std::string_view what) {
  const std::string name(what);
  if (length > largest)
    return "The " + name + " is " + format_size(length) +
           ", but the save folder's file system holds files of at most " + format_size(largest);
  if (length - have > free)
    return (have > 0 ? "The rest of the " + name + " is " : "The " + name + " is ") +
           format_size(length - have) + ", but the save folder has only " + format_size(free) +
           " free";
  return {};
}

}  // namespace clipwell
