// Whether the save folder can take a download, checked before its first byte.

#include <gtest/gtest.h>

#include "download/room.h"

namespace clipwell {
namespace {

TEST(Room, TheFolderMustHoldTheWholeFileAndItsRest) {
  const std::int64_t gib4 = (std::int64_t{1} << 32) - 1;
  EXPECT_EQ(room_problem(4010000000, 0, 8000000000, gib4), "");
  EXPECT_EQ(room_problem(4300000000, 0, 8000000000, gib4),
            "The video is 4300.00 Mb, but the save folder's file system holds files of at most "
            "4294.97 Mb");
  EXPECT_EQ(room_problem(3000000, 0, 1048576, gib4),
            "The video is 3.00 Mb, but the save folder has only 1.05 Mb free");
  EXPECT_EQ(room_problem(3000000, 2500000, 1048576, gib4), "");
  EXPECT_EQ(room_problem(3000000, 1000000, 1048576, gib4),
            "The rest of the video is 2.00 Mb, but the save folder has only 1.05 Mb free");
}

}  // namespace
}  // namespace clipwell
