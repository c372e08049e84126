#pragma once
// A FAT file system through FUSE (fusefat) on a test's folder: one that can neither rename
// without replacing nor give a file a second name, and that refuses a write to a file cut to
// nothing.

#include <unistd.h>

#include <filesystem>
#include <string>

#include "media.h"
#include "process.h"

namespace clipwell::test {

// Why a FAT image cannot be mounted here, or nothing when it can.
inline std::string fat_mount_unavailable() {
  if (::geteuid() != 0) return "mounting a FAT image through FUSE takes root";
  if (::access("/dev/fuse", R_OK | W_OK) != 0) return "there is no /dev/fuse to mount";
  return {};
}

// A FAT image of its own, mounted through FUSE on a folder for as long as this lives. The kernel
// tells FUSE of a closed file after close() has returned: until then a file removed while open
// stands under FUSE's own hidden name, and the mount is busy.
class TFatMount {
 public:
  TFatMount(const std::filesystem::path& image, const std::filesystem::path& at)
      : m_at(at.string()) {
    const std::string quoted_image = "'" + image.string() + "'";
    m_mounted = run_command("truncate -s 16M " + quoted_image + " && mkfs.vfat " + quoted_image +
                            " >/dev/null && fusefat -o rw+ " + quoted_image + " '" + m_at +
                            "' >/dev/null 2>&1 && echo ok") == "ok\n";
  }
  ~TFatMount() {
    if (m_mounted)
      wait_until([this] { return run_command("umount '" + m_at + "' 2>&1 && echo ok") == "ok\n"; },
                 std::chrono::seconds(30));
  }
  TFatMount(const TFatMount&) = delete;
  TFatMount& operator=(const TFatMount&) = delete;
  bool mounted() const { return m_mounted; }
  // Every file removed while open is gone: FUSE has heard of each close. False after the bound.
  bool settled() const {
    return wait_until(
        [this] {
          for (const auto& entry : std::filesystem::directory_iterator(m_at))
            if (entry.path().filename().string().starts_with(".fuse_hidden")) return false;
          return true;
        },
        std::chrono::seconds(30));
  }

 private:
  std::string m_at;
  bool m_mounted = false;
};

}  // namespace clipwell::test
