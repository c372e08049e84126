#pragma once
// Whether a download fits where it is to be written.

#include <cstdint>
#include <string>
#include <string_view>

#include "text/text.h"

namespace clipwell {

// Why the file behind fd cannot grow to length bytes (have of them in it already): the file
// system holds no file that large, or has too little room left. Empty when it can. what names
// the file in the message: "video", or "sound" for a sound that came apart from its video.
std::string room_problem(int fd, std::int64_t length, std::int64_t have,
                         std::string_view what = "video");
// The same from the numbers: the bytes free, and the largest file the file system holds.
std::string room_problem(std::int64_t length, std::int64_t have, std::int64_t free,
                         std::int64_t largest, std::string_view what = "video");

// A file that a job is to write: its whole length (0: not known), the bytes of it in hand, and
// whether the length is a guess (yt-dlp's estimate), which may run over or under.
struct TRoomNeed {
  std::int64_t length = 0;
  std::int64_t have = 0;
  bool guessed = false;
};

// Why the folder behind fd cannot take a video and its sound that come apart, both whole: either
// is larger than its file system holds, or the rest of both together is more than its room.
// What is not known is not held against it; a guess counts with a quarter to spare and is never
// taken for more than the largest file. Empty when they fit.
std::string room_problem_apart(int fd, const TRoomNeed& video, const TRoomNeed& sound);

// The failure of a stream that the save folder cannot take; its message names the stream.
class TNoRoom : public TFailure {
 public:
  using TFailure::TFailure;
};

// The largest file that a file system of this type (statfs's f_type) holds, where that is known
// to be less than any download; mount_type: the type that the mount table gives it, which tells
// one FUSE file system from another ("fuse.fusefat"). No limit for any other.
std::int64_t largest_file_size(long type, std::string_view mount_type);

}  // namespace clipwell
