#pragma once
// Whether a download fits where it is to be written.

#include <cstdint>
#include <string>

namespace clipwell {

// Why the file behind fd cannot grow to length bytes (have of them in it already): the file
// system holds no file that large, or has too little room left. Empty when it can.
std::string room_problem(int fd, std::int64_t length, std::int64_t have);
// The same from the numbers: the bytes free, and the largest file the file system holds.
std::string room_problem(std::int64_t length, std::int64_t have, std::int64_t free,
                         std::int64_t largest);

}  // namespace clipwell
