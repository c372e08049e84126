// Whether the save folder can take a download, checked before its first byte.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include "download/room.h"
#include "media.h"
#include "temp_folder.h"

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

// A file system that reports no sizes (ramfs: no blocks at all) has room it does not tell, which
// is no reason to refuse; one that reports them is taken at its word.
TEST(Room, AFileSystemThatReportsNoSizesIsNotTakenForAFullOne) {
  if (::geteuid() != 0) GTEST_SKIP() << "mounting a file system takes root";
  struct TCase {
    const char* type;
    bool fits;
  };
  for (const TCase c : {TCase{"ramfs", true}, TCase{"tmpfs -o size=1m", false}}) {
    test::TTempFolder folder;
    ASSERT_EQ(test::run_command("mount -t " + std::string(c.type) + " none '" + folder.str() +
                                "' && echo ok"),
              "ok\n")
        << c.type;
    const int fd = ::open(folder.str().c_str(), O_RDONLY | O_DIRECTORY);
    EXPECT_EQ(room_problem(fd, 3000000, 0).empty(), c.fits) << c.type;
    ::close(fd);
    test::run_command("umount '" + folder.str() + "'");
  }
}

}  // namespace
}  // namespace clipwell
