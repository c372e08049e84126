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
#include <regex>

#include "fake_site.h"
#include "media.h"
#include "process.h"
#include "program_fixture.h"
#include "temp_folder.h"
#include "watchdog.h"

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
    // The services' own roads alone: the yt-dlp road has tests of its own.
    values.emplace("ytdlp", "/nonexistent/yt-dlp");
    fs::create_directories(home / ".config/tarnwick");
    std::ofstream conf(home / ".config/tarnwick/clipwell.conf");
    conf << "[General]\n";
    for (const auto& [name, value] : values) conf << name << "=" << value << "\n";
  }

  void launch() {
    app = std::make_unique<test::TChildProcess>(std::vector<std::string>{CLIPWELL_BINARY},
                                                clipwell_environment());
    window = window_titled("^clipwell light$");
    ASSERT_FALSE(window.empty()) << "the window did not come up";
    std::this_thread::sleep_for(200ms);
  }

  // Ends the program; one that does not end by itself (a box open) is killed after a bound.
  void quit() {
    if (app) app->stop();
    app.reset();
  }

  // What a wait saw when its bound was reached: the windows, the files, the program.
  std::string seen() const {
    std::string text =
        "windows on the display:\n" + test::window_titles() + "files in " + videos.string() + ":";
    std::error_code error;
    for (const auto& name : test::TTempFolder::names_in(videos))
      text +=
          "\n  " + name + " (" + std::to_string(fs::file_size(videos / name, error)) + " bytes)";
    if (app) text += app->running() ? "\nthe program runs" : "\nthe program has ended";
    return text;
  }

  // Waits until condition holds, at most bound; when it does not, the test fails saying what it
  // waited for and what it saw instead.
  bool wait_for(const std::string& what, const std::function<bool()>& condition,
                std::chrono::seconds bound = 30s) {
    if (test::wait_until(condition, bound)) return true;
    ADD_FAILURE() << "waited " << bound.count() << " s for " << what << "; saw\n" << seen();
    return false;
  }

  // The newest window whose title matches pattern; empty when none came within the bound.
  std::string window_titled(const std::string& pattern, std::chrono::seconds bound = 20s) {
    std::string found;
    wait_for(
        "a window titled " + pattern,
        [&] {
          found = xdo("search --name '" + pattern + "'");
          return !found.empty();
        },
        bound);
    return found.substr(found.find_last_of('\n') + 1);
  }

  // A download held at the site's gate has every byte up to it.
  bool held_at_gate(const fs::path& partial, const test::TFakeSiteOptions& options) {
    return wait_for("the download " + partial.filename().string() + " to hold the " +
                        std::to_string(options.gate_at) + " bytes before the gate",
                    [&] {
                      std::error_code error;
                      return fs::file_size(partial, error) == options.gate_at && !error;
                    });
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
    wait_for("the finished " + target.string(), [&] { return finished(target); });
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

// The site holds the video half-way at a gate: the transfer is surely under way when Stop comes.
test::TFakeSiteOptions long_clip_held_half_way() {
  test::TFakeSiteOptions options;
  options.video = test::read_file(test::TProgramFixture::long_clip);
  options.gate = std::make_shared<test::TGate>();
  options.gate_at = options.video.size() / 2;
  return options;
}

TEST_F(TEndToEnd, StopCutsATransferHalfWayAndConvertsWhatArrived) {
  const test::TFakeSiteOptions options = long_clip_held_half_way();
  serve(options);
  settings({});
  launch();
  type(youtube_link);
  press_start();
  const fs::path partial = videos / "Clip live.avi_";
  ASSERT_TRUE(held_at_gate(partial, options));
  press_stop();
  ASSERT_TRUE(
      wait_for("the converted first half", [&] { return finished(videos / "Clip live.avi"); }));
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
  ASSERT_FALSE(window_titled("^Information$").empty());
  key("Escape");  // No
  ASSERT_TRUE(wait_for("the question to close",
                       [&] { return xdo("search --name '^Information$'").empty(); }));
  EXPECT_EQ(test::read_file(videos / "Clip live.avi"), "old");
  EXPECT_EQ(test::TTempFolder::names_in(videos), std::set<std::string>{"Clip live.avi"});

  // Start again, once the window has taken the No in: till then the press finds Start disabled.
  ASSERT_TRUE(wait_for("the question after Start again", [&] {
    press_start();
    return !xdo("search --name '^Information$'").empty();
  }));
  key("Return");  // Yes, the default
  ASSERT_TRUE(wait_for("the new Clip live.avi", [&] {
    return finished(videos / "Clip live.avi") && test::read_file(videos / "Clip live.avi") != "old";
  }));
  EXPECT_EQ(test::probe((videos / "Clip live.avi").string()).video_tag, "XVID");
}

TEST_F(TEndToEnd, TerminationSignalsEndAJobLikeClosingTheWindow) {
  const fs::path partial = videos / "Clip live.avi_";
  // During the transfer, held half-way: the program ends and keeps what arrived for the next
  // Start.
  for (const int number : {SIGTERM, SIGINT, SIGHUP}) {
    const test::TFakeSiteOptions options = long_clip_held_half_way();
    serve(options);
    settings({});
    launch();
    type(youtube_link);
    press_start();
    ASSERT_TRUE(held_at_gate(partial, options)) << strsignal(number);
    app->signal(number);
    EXPECT_TRUE(app->ended_within(10s)) << strsignal(number);
    EXPECT_EQ(test::TTempFolder::names_in(videos), std::set<std::string>{"Clip live.avi_"})
        << strsignal(number);
    EXPECT_TRUE(test::read_file(partial) == options.video.substr(0, options.gate_at))
        << strsignal(number);
    fs::remove(partial);
    app.reset();
  }
  // During the conversion: the converter never outlives the program, even one killed outright.
  // A clip that takes the converter seconds, so that the signal surely comes while it runs.
  const fs::path big_clip = home / "big.flv";
  ASSERT_TRUE(test::make_flv_clip(big_clip.string(), 60, "640x480"));
  test::TFakeSiteOptions options;
  options.video = test::read_file(big_clip);
  serve(options);
  settings({});
  for (const int number : {SIGTERM, SIGKILL}) {
    launch();
    type(youtube_link);
    press_start();
    std::vector<pid_t> converters;
    ASSERT_TRUE(wait_for("the converter to start", [&] {
      converters = test::children_of(app->pid());
      return !converters.empty();
    }));
    app->signal(number);
    EXPECT_TRUE(app->ended_within(10s)) << strsignal(number);
    EXPECT_TRUE(wait_for(
        "the converter to end", [&] { return !test::alive(converters[0]); }, 10s))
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
    ASSERT_TRUE(wait_for(
        "the finished Clip live.avi", [&] { return finished(videos / "Clip live.avi"); }, 60s));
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

// Enter in the link starts the job and the focus goes to Stop: a second Enter right after it,
// whether it comes while the title page is fetched or once the stream flows, leaves the job to
// its end. (A held key's repeats are pressed on the window in main_window_test.)
TEST_F(TEndToEnd, TheEnterThatStartsAJobNeverStopsIt) {
  const fs::path target = videos / "Clip live.flv";
  for (const bool at_gate : {false, true}) {
    const std::string keys = at_gate ? "Return, then Return at the gate" : "Return Return";
    const test::TFakeSiteOptions options = long_clip_held_half_way();
    serve(options);
    settings({{"format", "2"}});
    launch();
    type(youtube_link);
    xdo(at_gate ? "key Return" : "key --delay 30 Return Return");
    ASSERT_TRUE(held_at_gate(videos / "Clip live.flv_", options)) << keys;
    if (at_gate) xdo("key Return");
    options.gate->open();
    ASSERT_TRUE(wait_for("the finished " + target.string(), [&] { return finished(target); }))
        << keys;
    EXPECT_TRUE(test::read_file(target) == options.video) << keys << ": not the whole video";
    EXPECT_EQ(test::TTempFolder::names_in(videos), std::set<std::string>{"Clip live.flv"});
    quit();
    fs::remove(target);
  }
}

// A signal while a box waits for its answer ends the program as closing the window does: the box
// is answered as Escape answers it, so nothing is replaced, and no working file stays.
TEST_F(TEndToEnd, ATerminationSignalEndsTheProgramWhateverBoxIsOpen) {
  const fs::path target = videos / "Clip live.avi";
  struct TCase {
    const char* name;
    std::string link;  // none: the folder dialog, from the folder's browse button
    std::string box;   // the title of the box the signal finds
    bool stream_missing;
    bool target_there;  // before the job
    bool appears;       // while the job downloads
    std::set<std::string> left;
  };
  const std::string failure_box = "^clipwell - YouTube Downloader$";
  const TCase cases[] = {
      {"the link's error box", "not a link", "^Error$", false, false, false, {}},
      {"the failure's error box", youtube_link, failure_box, true, false, false, {}},
      {"the overwrite question",
       youtube_link,
       "^Information$",
       false,
       true,
       false,
       {"Clip live.avi"}},
      {"the question about a file that appeared meanwhile",
       youtube_link,
       "^Information$",
       false,
       false,
       true,
       {"Clip live.avi", "Clip live (2).avi"}},
      {"the folder dialog", "", "^Select Directory$", false, false, false, {}},
  };
  for (const TCase& c : cases) {
    test::TFakeSiteOptions options = long_clip_held_half_way();
    options.stream_missing = c.stream_missing;
    if (!c.appears) options.gate = nullptr;
    serve(options);
    settings({});
    if (c.target_there) test::write_file(target, "old");
    launch();
    if (c.link.empty()) {
      click(446, 100);
    } else {
      type(c.link);
      press_start();
    }
    if (c.appears) {
      ASSERT_TRUE(held_at_gate(videos / "Clip live.avi_", options)) << c.name;
      test::write_file(videos / "other", "old");
      fs::rename(videos / "other", target);
      options.gate->open();
    }
    ASSERT_FALSE(window_titled(c.box, 60s).empty()) << c.name;
    app->signal(SIGTERM);
    EXPECT_TRUE(app->ended_within(10s)) << c.name << ": the box held the end";
    app.reset();
    EXPECT_EQ(test::TTempFolder::names_in(videos), c.left) << c.name;
    if (c.target_there || c.appears) {
      EXPECT_EQ(test::read_file(target), "old") << c.name;
    }
    if (c.appears) {
      EXPECT_EQ(test::probe((videos / "Clip live (2).avi").string()).video_codec, "mpeg4");
    }
    for (const auto& name : test::TTempFolder::names_in(videos)) fs::remove(videos / name);
  }
}

TEST_F(TEndToEnd, AKilledOrClosedDownloadGoesOnWhereItStoppedOnTheNextStart) {
  const fs::path partial = videos / "Clip live.flv_";
  // SIGKILL leaves no chance to tidy up; SIGTERM closes the window as its close button does.
  for (const int number : {SIGKILL, SIGTERM}) {
    const test::TFakeSiteOptions options = long_clip_held_half_way();
    serve(options);
    settings({{"format", "2"}});
    launch();
    type(youtube_link);
    press_start();
    ASSERT_TRUE(held_at_gate(partial, options)) << strsignal(number);
    app->signal(number);
    EXPECT_TRUE(app->ended_within(10s)) << strsignal(number);
    app.reset();
    const std::size_t kept = fs::file_size(partial);
    ASSERT_EQ(kept, options.gate_at) << strsignal(number);

    launch();
    type(youtube_link);
    press_start();
    ASSERT_TRUE(wait_for(
        "the finished Clip live.flv", [&] { return finished(videos / "Clip live.flv"); }, 60s));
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
  ASSERT_FALSE(window_titled("^Information$").empty());
  key("Return");  // Yes: replace the target
  ASSERT_TRUE(wait_for("a finished Clip live.flv that is no link", [&] {
    return finished(videos / "Clip live.flv") && !fs::is_symlink(videos / "Clip live.flv");
  }));
  EXPECT_EQ(test::read_file(elsewhere / "mine"), "precious");
  EXPECT_TRUE(test::read_file(videos / "Clip live.flv") == test::read_file(clip));
  EXPECT_EQ(test::TTempFolder::names_in(videos), std::set<std::string>{"Clip live.flv"});
}

TEST_F(TEndToEnd, ASecondWindowLeavesTheFirstsDownloadAlone) {
  // The first window's download waits at the gate until the second window has tried.
  const test::TFakeSiteOptions options = long_clip_held_half_way();
  serve(options);
  settings({{"format", "2"}});
  launch();
  const std::string first = window;
  type(youtube_link);
  press_start();
  const fs::path partial = videos / "Clip live.flv_";
  ASSERT_TRUE(held_at_gate(partial, options));
  // While its job runs, the first window's title starts with the percentage.
  const std::string title = xdo("getwindowname " + first);
  EXPECT_TRUE(std::regex_match(title, std::regex("[0-9]+% - clipwell light"))) << title;

  test::TChildProcess second({CLIPWELL_BINARY}, clipwell_environment());
  ASSERT_TRUE(wait_for("a second window", [&] {
    const std::string all = xdo("search --name 'clipwell light$'");
    window = all.substr(all.find_last_of('\n') + 1);
    return all.find('\n') != std::string::npos && window != first;
  }));
  std::this_thread::sleep_for(300ms);
  xdo("windowactivate --sync " + window);
  click(200, 170);
  type(youtube_link);
  press_start();
  // The file is in use: the error box, not the overwrite question.
  const std::string box = window_titled("^clipwell - YouTube Downloader$");
  EXPECT_FALSE(box.empty());
  EXPECT_TRUE(xdo("search --name '^Information$'").empty()) << "the overwrite question";
  if (!box.empty()) {
    xdo("windowactivate --sync " + box);
    key("Return");
  }
  options.gate->open();
  ASSERT_TRUE(wait_for(
      "the first window's finished Clip live.flv",
      [&] { return finished(videos / "Clip live.flv"); }, 60s));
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
  EXPECT_FALSE(window_titled("^clipwell - YouTube Downloader$").empty());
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
  ASSERT_FALSE(window_titled("^Select Directory$").empty());
  std::this_thread::sleep_for(300ms);
  key("ctrl+a");
  type(other.str());
  key("Return");
  ASSERT_TRUE(wait_for("the folder in the settings", [&] {
    return test::read_file(home / ".config/tarnwick/clipwell.conf").find("path=") !=
           std::string::npos;
  }));
  quit();

  const std::string conf = test::read_file(home / ".config/tarnwick/clipwell.conf");
  EXPECT_NE(conf.find("format=3"), std::string::npos) << conf;
  EXPECT_NE(conf.find("proxy=1"), std::string::npos) << conf;
  EXPECT_NE(conf.find("path=" + other.str()), std::string::npos) << conf;

  launch();
  // With the proxy on, the window comes back expanded (client area 557 x 316).
  EXPECT_NE(xdo("getwindowgeometry " + window).find("Geometry: 557x316"), std::string::npos);
}

// The demo's page of today's kind, through the real window: the proxy of the settings takes
// yt-dlp and clipwell's own transfer to the fake site, and the pasted link lands as AVI and MP4.
TEST_F(TEndToEnd, ATodaysPageLandsThroughYtdlpAndTheProxy) {
  const std::string ytdlp = test::run_command("command -v yt-dlp");
  if (ytdlp.empty()) GTEST_SKIP() << "yt-dlp is not installed (scripts/setup installs it)";
  const fs::path made = home / "today.mp4";
  ASSERT_TRUE(test::make_clip(made.string(), "-c:v libx264 -c:a aac -f mp4"));
  test::TFakeSiteOptions options;
  options.today_video = test::read_file(made);
  serve(options);
  for (const auto& [format, container] :
       {std::pair{"0", "avi"}, std::pair{"4", "mov,mp4,m4a,3gp,3g2,mj2"}}) {
    settings({{"format", format}, {"ytdlp", ytdlp.substr(0, ytdlp.find('\n'))}});
    launch();
    type("http://today.example/watch.html");
    press_start();
    std::string name;
    wait_for("the finished video of today's page", [&] {
      for (const std::string& n : test::TTempFolder::names_in(videos))
        if (n.starts_with("Today") && !n.ends_with("_")) name = n;
      return !name.empty() && finished(videos / name);
    });
    quit();
    ASSERT_FALSE(name.empty());
    // The title through the file-name filter; yt-dlp numbers the videos of a page.
    EXPECT_TRUE(name.starts_with("Todays clip offline demo")) << name;
    EXPECT_EQ(test::probe((videos / name).string()).container, container) << name;
    fs::remove(videos / name);
  }
  // Page and stream both came by way of the proxy: nothing else knows today.example.
  EXPECT_FALSE(site->requests_to("http://today.example/watch.html").empty());
  EXPECT_FALSE(site->requests_to("http://today.example/clip.mp4").empty());
}

// The demo's site says how it is used, and every option it lists is one it takes: given a video
// that cannot be read, each gets that far, where an unknown one is refused and points to --help.
TEST(TFakeSiteProgram, HelpListsTheOptionsItTakes) {
  const auto run = [](const std::string& arguments) {
    return test::run_command(std::string(FAKE_SITE_BINARY) + " " + arguments +
                             " 2>&1 </dev/null; echo \"exit $?\"");
  };
  const std::string help = run("--help");
  ASSERT_TRUE(help.starts_with("Usage: fake_site --video FILE")) << help;
  ASSERT_TRUE(help.ends_with("\nexit 0\n")) << help;
  std::vector<std::string> listed;
  std::istringstream lines(help);
  for (std::string line; std::getline(lines, line);)
    if (line.starts_with("  --")) listed.push_back(line.substr(2, line.find("  ", 2) - 2));
  EXPECT_EQ(listed.size(), 10u) << help;
  for (const std::string& option : listed) {
    if (option == "--help") continue;
    const std::string answer = run(
        option == "--video FILE" ? "--video /nonexistent"
                                 : "--video /nonexistent " + option.substr(0, option.find(' ')) +
                                       (option.find(' ') != std::string::npos ? " 5" : ""));
    EXPECT_EQ(answer, "fake_site: cannot read the video /nonexistent\nexit 2\n") << option;
  }
  EXPECT_EQ(run("--video /nonexistent --frobnicate"),
            "fake_site: unknown option --frobnicate\nTry 'fake_site --help'.\nexit 2\n");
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
