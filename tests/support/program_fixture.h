#pragma once
// What the suites that drive the real program share: a short and a long clip, made once per
// suite; a private home with a videos folder; the fake video site serving a clip.

#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <map>
#include <memory>
#include <string>

#include "fake_site.h"
#include "media.h"
#include "temp_folder.h"

namespace clipwell::test {

struct TProgramFixture : ::testing::Test {
  static inline std::string clip, long_clip;
  static void SetUpTestSuite() {
    const auto folder = std::filesystem::temp_directory_path();
    const std::string pid = std::to_string(::getpid());
    clip = (folder / ("clipwell-clip-" + pid + ".flv")).string();
    long_clip = (folder / ("clipwell-long-clip-" + pid + ".flv")).string();
    ASSERT_TRUE(make_flv_clip(clip, 2));
    ASSERT_TRUE(make_flv_clip(long_clip, 20, "320x240"));
  }
  static void TearDownTestSuite() {
    std::filesystem::remove(clip);
    std::filesystem::remove(long_clip);
  }

  TTempFolder home;
  std::filesystem::path videos = home / "videos";
  std::unique_ptr<TFakeSite> site;

  // The program's environment: its home, settings and data in the private home, and the session
  // bus given (none when empty).
  std::map<std::string, std::string> program_environment(const std::string& bus = "") const {
    return {{"HOME", home.str()},
            {"XDG_CONFIG_HOME", (home / ".config").string()},
            {"XDG_DATA_HOME", (home / ".local/share").string()},
            {"DBUS_SESSION_BUS_ADDRESS", bus}};
  }

  // The environment of clipwell itself: no yt-dlp on its PATH, as these suites drive the services'
  // own roads and a job asks yt-dlp about any other link (the yt-dlp road has tests of its own).
  std::map<std::string, std::string> clipwell_environment(const std::string& bus = "") const {
    auto environment = program_environment(bus);
    environment["PATH"] = "/usr/sbin";
    return environment;
  }

  // The job has ended: the target is there and no temporary or working file is left.
  bool finished(const std::filesystem::path& target) const {
    if (!std::filesystem::exists(target)) return false;
    for (const auto& name : TTempFolder::names_in(videos))
      if (name.ends_with("_") || name.ends_with("_qrtx.exe") || name.ends_with("_qrtx.part"))
        return false;
    return true;
  }

  // The site serves the short clip unless told otherwise.
  void serve(TFakeSiteOptions options = {}) {
    if (options.video.empty()) options.video = read_file(clip);
    site = std::make_unique<TFakeSite>(options);
  }
};

}  // namespace clipwell::test
