// The real clipwell under Xvfb, driven with xdotool as a user would drive it: each test with a
// private home and settings folder, the fake video site on 127.0.0.1, and for the proxy road
// Debian's tinyproxy demanding Basic credentials in front of it. Run by ctest under xvfb-run.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstring>
#include <fstream>
#include <map>

#include "fake_site.h"
#include "media.h"
#include "process.h"
#include "program_fixture.h"
#include "temp_folder.h"

namespace clipwell {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const std::string youtube_link = "http://www.youtube.com/watch?v=sKx4Ve2xq7E";
const std::string google_link = "http://video.google.com/videoplay?docid=-3081525830317295062";

std::string xdo(const std::string& arguments) {
  std::string out = test::run_command("timeout 20 xdotool " + arguments + " 2>/dev/null");
  while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
  return out;
}

struct TEndToEnd : test::TProgramFixture {
  std::unique_ptr<test::TChildProcess> app;
  std::string window;

  void SetUp() override { fs::create_directories(videos); }
  void TearDown() override { quit(); }

  // The settings as a user left them; the proxy points at the fake site unless told otherwise.
  void settings(std::map<std::string, std::string> values) {
    values.emplace("proxy", "1");
    values.emplace("server", "127.0.0.1");
    if (site) values.emplace("port", std::to_string(site->port()));
    values.emplace("path", videos.string());
    fs::create_directories(home / ".config/tarnwick");
    std::ofstream conf(home / ".config/tarnwick/clipwell.conf");
    conf << "[General]\n";
    for (const auto& [name, value] : values) conf << name << "=" << value << "\n";
  }

  void launch() {
    app = std::make_unique<test::TChildProcess>(std::vector<std::string>{CLIPWELL_BINARY},
                                                program_environment());
    window = xdo("search --sync --name '^clipwell light$'");
    ASSERT_FALSE(window.empty()) << "the window did not come up";
    std::this_thread::sleep_for(200ms);
  }

  void quit() {
    if (app) app->stop();
    app.reset();
  }

  void click(int x, int y) {
    xdo("mousemove --window " + window + " " + std::to_string(x) + " " + std::to_string(y) +
        " click 1");
  }
  void type(const std::string& text) { xdo("type --delay 2 '" + text + "'"); }
  void key(const std::string& keys) { xdo("key --delay 50 " + keys); }
  void press_start() { click(465, 170); }
  void press_stop() { click(420, 307); }

  std::string download(const std::string& link, const fs::path& target) {
    type(link);
    press_start();
    EXPECT_TRUE(test::wait_until([&] { return finished(target); })) << target;
    return target.string();
  }
};

TEST_F(TEndToEnd, YoutubeLinkToEachFormat) {
  serve();
  struct TCase {
    const char* format;
    const char* name;
    const char* container;
  };
  for (const TCase& c : {TCase{"0", "Clip live.avi", "avi"}, TCase{"1", "Clip live.mpeg", "mpeg"},
                         TCase{"2", "Clip live.flv", "flv"}, TCase{"3", "Clip live.wmv", "asf"}}) {
    settings({{"format", c.format}});
    launch();
    const std::string target = download(youtube_link, videos / c.name);
    quit();
    EXPECT_EQ(test::TTempFolder::names_in(videos), std::set<std::string>{c.name});
    EXPECT_EQ(test::probe(target).container, c.container) << c.name;
    if (std::string(c.format) == "2") {
      EXPECT_TRUE(test::read_file(target) == test::read_file(clip)) << "not a copy of the clip";
    }
    if (std::string(c.format) == "0") {
      EXPECT_EQ(test::probe(target).video_tag, "XVID");
    }
    fs::remove(target);
  }
}

TEST_F(TEndToEnd, GoogleVideoLinkToAFinishedFile) {
  serve();
  settings({});
  launch();
  const std::string target = download(google_link, videos / "Clip live.avi");
  EXPECT_EQ(test::probe(target).video_codec, "mpeg4");
  EXPECT_EQ(site->requests_to("http://vp.video.google.com/videodownload?").size(), 1u);
}

TEST_F(TEndToEnd, StopCutsAThrottledTransferAndConvertsWhatArrived) {
  test::TFakeSiteOptions options;
  options.video = test::read_file(long_clip);
  options.block_pause = 40ms;  // some 400 KB a second
  serve(options);
  settings({});
  launch();
  type(youtube_link);
  press_start();
  const fs::path partial = videos / "Clip live.avi_";
  ASSERT_TRUE(
      test::wait_until([&] { return fs::exists(partial) && fs::file_size(partial) > 100000; }));
  const auto stopped = std::chrono::steady_clock::now();
  press_stop();
  ASSERT_TRUE(test::wait_until([&] { return finished(videos / "Clip live.avi"); }, 15s));
  EXPECT_LT(std::chrono::steady_clock::now() - stopped, 5s);
  // Stop is not a break: nothing asks for the rest.
  EXPECT_EQ(site->requests_to("http://www.youtube.com/get_video.php").size(), 1u);
  const test::TProbe found = test::probe((videos / "Clip live.avi").string());
  EXPECT_EQ(found.video_codec, "mpeg4");
  EXPECT_GT(found.duration, 0.5);
  EXPECT_LT(found.duration, 18.0);
}

TEST_F(TEndToEnd, OverwriteQuestionAnsweredNoThenYes) {
  serve();
  settings({});
  test::write_file(videos / "Clip live.avi", "old");
  launch();
  type(youtube_link);
  press_start();
  ASSERT_FALSE(xdo("search --sync --name '^Information$'").empty());
  key("Escape");  // No
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(test::read_file(videos / "Clip live.avi"), "old");
  EXPECT_EQ(test::TTempFolder::names_in(videos), std::set<std::string>{"Clip live.avi"});

  press_start();
  ASSERT_FALSE(xdo("search --sync --name '^Information$'").empty());
  key("Return");  // Yes, the default
  ASSERT_TRUE(test::wait_until([&] {
    return finished(videos / "Clip live.avi") && test::read_file(videos / "Clip live.avi") != "old";
  }));
  EXPECT_EQ(test::probe((videos / "Clip live.avi").string()).video_tag, "XVID");
}

TEST_F(TEndToEnd, TerminationSignalsEndAJobLikeClosingTheWindow) {
  test::TFakeSiteOptions options;
  options.video = test::read_file(long_clip);
  options.block_pause = 40ms;
  serve(options);
  settings({});
  const fs::path partial = videos / "Clip live.avi_";
  // During the transfer: the program ends and keeps what arrived for the next Start.
  for (const int number : {SIGTERM, SIGINT, SIGHUP}) {
    launch();
    type(youtube_link);
    press_start();
    ASSERT_TRUE(
        test::wait_until([&] { return fs::exists(partial) && fs::file_size(partial) > 0; }));
    app->signal(number);
    EXPECT_TRUE(app->ended_within(10s)) << strsignal(number);
    EXPECT_EQ(test::TTempFolder::names_in(videos), std::set<std::string>{"Clip live.avi_"})
        << strsignal(number);
    const std::string kept = test::read_file(partial);
    EXPECT_TRUE(kept == options.video.substr(0, kept.size())) << strsignal(number);
    fs::remove(partial);
    app.reset();
  }
  // During the conversion: the converter never outlives the program, even one killed outright.
  // A clip that takes the converter seconds, so that the signal surely comes while it runs.
  const fs::path big_clip = home / "big.flv";
  ASSERT_TRUE(test::make_flv_clip(big_clip.string(), 60, "640x480"));
  options.video = test::read_file(big_clip);
  options.block_pause = 0ms;
  serve(options);
  settings({});
  for (const int number : {SIGTERM, SIGKILL}) {
    launch();
    type(youtube_link);
    press_start();
    std::vector<pid_t> converters;
    ASSERT_TRUE(test::wait_until([&] {
      converters = test::children_of(app->pid());
      return !converters.empty();
    }));
    app->signal(number);
    EXPECT_TRUE(app->ended_within(10s)) << strsignal(number);
    EXPECT_TRUE(test::wait_until([&] { return !test::alive(converters[0]); }, 10s))
        << strsignal(number);
    app.reset();
    // The whole download stays. SIGKILL leaves the converter and its output behind too; the next
    // job removes them, and converts the download without fetching it again.
    const std::set<std::string> left = test::TTempFolder::names_in(videos);
    EXPECT_TRUE(left.contains("Clip live.avi_")) << strsignal(number);
    EXPECT_EQ(left.size(), number == SIGTERM ? 1u : 3u) << strsignal(number);
    EXPECT_TRUE(test::read_file(partial) == options.video);
    const std::size_t streams_before =
        site->requests_to("http://www.youtube.com/get_video.php").size();
    launch();
    type(youtube_link);
    press_start();
    ASSERT_TRUE(test::wait_until([&] { return finished(videos / "Clip live.avi"); }, 60s));
    EXPECT_EQ(test::TTempFolder::names_in(videos), std::set<std::string>{"Clip live.avi"});
    const auto streams = site->requests_to("http://www.youtube.com/get_video.php");
    ASSERT_EQ(streams.size(), streams_before + 1);
    EXPECT_EQ(streams.back().header("Range"),
              "bytes=" + std::to_string(options.video.size()) + "-");
    EXPECT_EQ(test::probe((videos / "Clip live.avi").string()).video_codec, "mpeg4");
    quit();
    for (const auto& name : test::TTempFolder::names_in(videos)) fs::remove(videos / name);
  }
}

TEST_F(TEndToEnd, AKilledOrClosedDownloadGoesOnWhereItStoppedOnTheNextStart) {
  test::TFakeSiteOptions options;
  options.video = test::read_file(long_clip);
  options.block_pause = 40ms;
  const fs::path partial = videos / "Clip live.flv_";
  // SIGKILL leaves no chance to tidy up; SIGTERM closes the window as its close button does.
  for (const int number : {SIGKILL, SIGTERM}) {
    serve(options);
    settings({{"format", "2"}});
    launch();
    type(youtube_link);
    press_start();
    ASSERT_TRUE(
        test::wait_until([&] { return fs::exists(partial) && fs::file_size(partial) > 200000; }));
    app->signal(number);
    EXPECT_TRUE(app->ended_within(10s)) << strsignal(number);
    app.reset();
    const std::size_t kept = fs::file_size(partial);
    ASSERT_LT(kept, options.video.size()) << strsignal(number);

    launch();
    type(youtube_link);
    press_start();
    ASSERT_TRUE(test::wait_until([&] { return finished(videos / "Clip live.flv"); }, 60s));
    EXPECT_TRUE(test::read_file(videos / "Clip live.flv") == options.video) << strsignal(number);
    const auto streams = site->requests_to("http://www.youtube.com/get_video.php");
    ASSERT_EQ(streams.size(), 2u) << strsignal(number);
    EXPECT_FALSE(streams[0].has_header("Range"));
    EXPECT_EQ(streams[1].header("Range"), "bytes=" + std::to_string(kept) + "-");
    EXPECT_EQ(streams[1].header("If-Range"), "\"v1\"");
    quit();
    fs::remove(videos / "Clip live.flv");
  }
}

TEST_F(TEndToEnd, LinksPlantedInTheSaveFolderAreNeverFollowed) {
  serve();
  settings({{"format", "2"}});
  test::TTempFolder elsewhere;
  test::write_file(elsewhere / "mine", "precious");
  fs::create_symlink(elsewhere / "mine", videos / "Clip live.flv_");
  fs::create_symlink(elsewhere / "mine", videos / "Clip live.flv");
  launch();
  type(youtube_link);
  press_start();
  ASSERT_FALSE(xdo("search --sync --name '^Information$'").empty());
  key("Return");  // Yes: replace the target
  ASSERT_TRUE(test::wait_until([&] {
    return finished(videos / "Clip live.flv") && !fs::is_symlink(videos / "Clip live.flv");
  }));
  EXPECT_EQ(test::read_file(elsewhere / "mine"), "precious");
  EXPECT_TRUE(test::read_file(videos / "Clip live.flv") == test::read_file(clip));
  EXPECT_EQ(test::TTempFolder::names_in(videos), std::set<std::string>{"Clip live.flv"});
}

TEST_F(TEndToEnd, ASecondWindowLeavesTheFirstsDownloadAlone) {
  test::TFakeSiteOptions options;
  options.video = test::read_file(long_clip);
  options.block_pause = 20ms;
  serve(options);
  settings({{"format", "2"}});
  launch();
  const std::string first = window;
  type(youtube_link);
  press_start();
  const fs::path partial = videos / "Clip live.flv_";
  ASSERT_TRUE(test::wait_until([&] { return fs::exists(partial) && fs::file_size(partial) > 0; }));

  test::TChildProcess second({CLIPWELL_BINARY}, program_environment());
  ASSERT_TRUE(test::wait_until([&] {
    const std::string all = xdo("search --name '^clipwell light$'");
    window = all.substr(all.find_last_of('\n') + 1);
    return all.find('\n') != std::string::npos && window != first;
  }));
  std::this_thread::sleep_for(300ms);
  xdo("windowactivate --sync " + window);
  click(200, 170);
  type(youtube_link);
  press_start();
  EXPECT_FALSE(xdo("search --sync --name '^clipwell - YouTube Downloader$'").empty());
  ASSERT_TRUE(test::wait_until([&] { return finished(videos / "Clip live.flv"); }, 60s));
  EXPECT_TRUE(test::read_file(videos / "Clip live.flv") == options.video);
  EXPECT_EQ(test::TTempFolder::names_in(videos), std::set<std::string>{"Clip live.flv"});
  second.stop();
}

struct TProxyRoad : TEndToEnd {
  int proxy_port = 0;
  std::unique_ptr<test::TChildProcess> proxy;

  void start_proxy() {
    proxy_port = test::free_port();
    const fs::path conf = home / "tinyproxy.conf";
    std::ofstream(conf) << "Port " << proxy_port
                        << "\nListen 127.0.0.1\nTimeout 60\nLogLevel Error\n"
                        << "MaxClients 20\nBasicAuth alice s3cret\nUpstream http 127.0.0.1:"
                        << site->port() << "\n";
    proxy = std::make_unique<test::TChildProcess>(
        std::vector<std::string>{"tinyproxy", "-d", "-c", conf.string()});
    ASSERT_TRUE(test::wait_until([&] { return test::port_answers(proxy_port); }, 10s));
  }
};

TEST_F(TProxyRoad, RightCredentialsGoThroughAndWrongOnesFail) {
  serve();
  start_proxy();
  settings({{"port", std::to_string(proxy_port)}, {"username", "alice"}, {"password", "s3cret"}});
  launch();
  download(youtube_link, videos / "Clip live.avi");
  EXPECT_EQ(site->requests_to("http://www.youtube.com/get_video.php?").size(), 1u);
  quit();
  fs::remove(videos / "Clip live.avi");

  settings({{"port", std::to_string(proxy_port)}, {"username", "alice"}, {"password", "wrong"}});
  launch();
  type(youtube_link);
  press_start();
  // The transfer's protocol failure reaches the standard error box.
  EXPECT_FALSE(xdo("search --sync --name '^clipwell - YouTube Downloader$'").empty());
  EXPECT_TRUE(test::TTempFolder::names_in(videos).empty());
  EXPECT_EQ(site->requests_to("http://www.youtube.com/get_video.php?").size(), 1u);
}

TEST_F(TEndToEnd, ChoicesSurviveARestart) {
  serve();
  test::TTempFolder other;
  launch();  // a first start: no settings yet
  EXPECT_FALSE(fs::exists(home / ".config/tarnwick/clipwell.conf"));
  key("Tab Tab Down Down Down");  // past Start to the format list: WMV
  key("Tab space");               // the proxy box
  click(446, 100);                // the folder's browse button
  ASSERT_FALSE(xdo("search --sync --name '^Select Directory$'").empty());
  std::this_thread::sleep_for(300ms);
  key("ctrl+a");
  type(other.str());
  key("Return");
  ASSERT_TRUE(test::wait_until(
      [&] {
        return test::read_file(home / ".config/tarnwick/clipwell.conf").find("path=") !=
               std::string::npos;
      },
      5s));
  quit();

  const std::string conf = test::read_file(home / ".config/tarnwick/clipwell.conf");
  EXPECT_NE(conf.find("format=3"), std::string::npos) << conf;
  EXPECT_NE(conf.find("proxy=1"), std::string::npos) << conf;
  EXPECT_NE(conf.find("path=" + other.str()), std::string::npos) << conf;

  launch();
  // With the proxy on, the window comes back expanded (client area 557 x 316).
  EXPECT_NE(xdo("getwindowgeometry " + window).find("Geometry: 557x316"), std::string::npos);
}

// A process that is not dumpable has its /proc files owned by root, whoever runs it: so the
// program runs as nobody here, and once its window has made the documents folder, main is long
// past the point where it gives up being dumpable.
TEST(TCoreFiles, TheRunningProgramCannotLeaveACoreFile) {
#ifdef CLIPWELL_CORE_DUMPS
  GTEST_SKIP() << "this build lets the program leave core files";
#endif
  const uid_t nobody = 65534;
  test::TTempFolder home;
  ASSERT_EQ(::chown(home.str().c_str(), nobody, nobody), 0);
  test::TChildProcess app(
      {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", CLIPWELL_BINARY},
      {{"HOME", home.str()},
       {"XDG_CONFIG_HOME", (home / ".config").string()},
       {"XDG_DATA_HOME", (home / ".local/share").string()},
       {"XDG_RUNTIME_DIR", home.str()},
       {"QT_QPA_PLATFORM", "offscreen"},
       {"DBUS_SESSION_BUS_ADDRESS", ""}});
  ASSERT_TRUE(test::wait_until([&] { return fs::is_directory(home / "Documents"); }))
      << "the window did not come up";
  ASSERT_TRUE(app.running());
  struct stat status {};
  ASSERT_EQ(::stat(("/proc/" + std::to_string(app.pid()) + "/status").c_str(), &status), 0);
  EXPECT_EQ(status.st_uid, 0u);
}

}  // namespace
}  // namespace clipwell
