// Whether the save folder can take a download, checked before its first byte.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <linux/magic.h>
#include <unistd.h>

#include <filesystem>
#include <limits>

#include "download/room.h"
#include "fat_mount.h"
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

// A file system mounted on a folder for as long as this lives.
class TMounted {
 public:
  TMounted(const std::string& options, const std::filesystem::path& at) : m_at(at.string()) {
    std::filesystem::create_directories(at);
    m_mounted = test::run_command("mount " + options + " '" + m_at + "' && echo ok") == "ok\n";
  }
  ~TMounted() {
    if (m_mounted) test::run_command("umount '" + m_at + "'");
  }
  TMounted(const TMounted&) = delete;
  TMounted& operator=(const TMounted&) = delete;
  bool mounted() const { return m_mounted; }

 private:
  std::string m_at;
  bool m_mounted = false;
};

// Only a file system known to hold no larger file turns a large one away: FAT, here through
// FUSE. The C library's answer, 32 bits for every file system it does not know (tmpfs,
// overlayfs), is no limit. Video and sound apart must fit together, a guess of their sizes with
// a quarter to spare, and what is too large is named for what it is.
TEST(Room, OnlyAFileSystemKnownToHoldNoLargerFileTurnsALargeOneAway) {
  if (const std::string why = test::fat_mount_unavailable(); !why.empty()) GTEST_SKIP() << why;
  test::TTempFolder base, images;
  const TMounted memory("-t tmpfs -o size=12g tmpfs", base.path());
  ASSERT_TRUE(memory.mounted());
  for (const char* folder : {"lower", "upper", "work"})
    std::filesystem::create_directories(base / folder);
  const TMounted overlay("-t overlay overlay -o lowerdir=" + (base / "lower").string() +
                             ",upperdir=" + (base / "upper").string() +
                             ",workdir=" + (base / "work").string(),
                         base / "merged");
  ASSERT_TRUE(overlay.mounted());
  std::filesystem::create_directories(base / "fat");
  const test::TFatMount fat(images / "fat.img", base / "fat");
  ASSERT_TRUE(fat.mounted()) << "mkfs.vfat or fusefat failed; scripts/setup installs them";
  const std::int64_t gb5 = 5000000000, gb7 = 7000000000;
  const char* const fat_limit =
      ", but the save folder's file system holds files of at most 4294.97 Mb";
  const struct {
    const char* folder;
    std::int64_t length;  // one file, or the video of two apart
    TRoomNeed sound;      // none: one file
    std::string problem;  // at its start; empty: it fits
  } cases[] = {
      {"", gb5, {}, ""},
      {"merged", gb5, {}, ""},
      {"fat", gb5, {}, std::string("The video is 5000.00 Mb") + fat_limit},
      {"", gb7, {gb7, 0, false}, "The video and its sound are 14000.00 Mb together, but "},
      {"", gb7, {gb7, 0, true}, ""},
      {"fat", 1000, {gb5, 0, false}, std::string("The sound is 5000.00 Mb") + fat_limit},
  };
  for (const auto& c : cases) {
    const std::filesystem::path folder = *c.folder ? base / c.folder : base.path();
    SCOPED_TRACE(folder.string() + " " + std::to_string(c.length));
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    const std::string problem =
        c.sound.length == 0 ? room_problem(fd, c.length, 0)
                            : room_problem_apart(fd, {c.length, 0, c.sound.guessed}, c.sound);
    ::close(fd);
    if (c.problem.empty())
      EXPECT_EQ(problem, "");
    else
      EXPECT_TRUE(problem.starts_with(c.problem)) << problem;
  }
  ASSERT_TRUE(fat.settled());
}

// FAT by the kernel's own driver, which cannot be mounted here, is known by its type alone; FUSE
// is FAT only where the mount table says fusefat.
TEST(Room, TheLargestFileIsKnownOnlyForFat) {
  const std::int64_t fat = (std::int64_t{1} << 32) - 1,
                     none = std::numeric_limits<std::int64_t>::max();
  EXPECT_EQ(largest_file_size(MSDOS_SUPER_MAGIC, ""), fat);
  EXPECT_EQ(largest_file_size(FUSE_SUPER_MAGIC, "fuse.fusefat"), fat);
  EXPECT_EQ(largest_file_size(FUSE_SUPER_MAGIC, "fuse.sshfs"), none);
  EXPECT_EQ(largest_file_size(TMPFS_MAGIC, ""), none);
}

}  // namespace
}  // namespace clipwell
