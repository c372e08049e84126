#include "resolve/ytdlp.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QByteArray>
#include <QStandardPaths>
#include <QTimer>
#include <algorithm>
#include <cerrno>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "environment_variable.h"
#include "media.h"
#include "resolve/link.h"
#include "script_server.h"
#include "temp_folder.h"
#include "ytdlp_stand_ins.h"

namespace clipwell {
namespace {

using test::TConnection;
using test::TRequest;
using test::TScriptServer;
using test::TTempFolder;

// A day on which Debian's yt-dlp (2023.03.04) was new, and one long after.
const QDate fresh_day(2023, 3, 10);
const QDate late_day(2026, 12, 1);

using test::TEnvironmentVariable;

using test::TStandIns;

// The process is gone, or dead and only waiting to be reaped; waits for that at most 10 s, as
// a killed process's death reaches it a moment after the signal.
bool ends(const std::string& pid) {
  for (int i = 0; i < 1000; ++i) {
    if (::kill(std::stoi(pid), 0) == -1 && errno == ESRCH) return true;
    std::ifstream stat("/proc/" + pid + "/stat");
    std::string line;
    std::getline(stat, line);
    const std::size_t state = line.rfind(')');
    if (state != std::string::npos && line.compare(state, 3, ") Z") == 0) return true;
    ::usleep(10000);
  }
  return false;
}

// The stand-in of that mode ran once and has gone, and so has the child it started.
void expect_it_and_its_child_ended(const TStandIns& stand_ins, const std::string& mode) {
  const std::vector<std::string> pid = stand_ins.seen(mode, "pid:");
  const std::vector<std::string> child = stand_ins.seen(mode, "child:");
  ASSERT_EQ(pid.size(), 1u);
  ASSERT_EQ(child.size(), 1u);
  EXPECT_EQ(::kill(std::stoi(pid[0]), 0), -1);
  EXPECT_EQ(errno, ESRCH);
  EXPECT_TRUE(ends(child[0]));
}

TYtdlpResult ask(const std::string& program, const std::string& link, QDate today = fresh_day) {
  TYtdlpRequest request;
  request.program = program;
  request.link = link;
  request.today = today;
  return ask_ytdlp(request);
}

const char* outcome_name(TYtdlpResult::TOutcome outcome) {
  switch (outcome) {
    case TYtdlpResult::TOutcome::found:
      return "found";
    case TYtdlpResult::TOutcome::stopped:
      return "stopped";
    case TYtdlpResult::TOutcome::failed:
      return "failed";
  }
  return "?";
}

// ---- The answers yt-dlp may give, from a stand-in ----

TEST(Ytdlp, BadAnswersEndWithAClearMessage) {
  struct TCase {
    const char* mode;
    const char* message;  // a part of the message
    bool yt_dlp_failed;   // an old yt-dlp is then told to update
  };
  const TCase cases[] = {
      {"garbage", "yt-dlp's answer could not be read", false},
      {"not_object", "yt-dlp's answer could not be read", false},
      {"null", "yt-dlp's answer could not be read", false},
      {"no_format", "yt-dlp found no address of the video to fetch", false},
      {"file_scheme", "clipwell does not fetch (file:); only http and https", false},
      {"ftp_scheme", "clipwell does not fetch (ftp:); only http and https", false},
      {"separate_ftp", "clipwell does not fetch (ftp:)", false},
      {"no_host", "yt-dlp named an address without a host (http:///clip.mp4)", false},
      {"long_header",
       "yt-dlp named a header line of 1.05 Mb, more than the 100 Kb a request may carry", false},
      {"rtmp_protocol", "only over rtmp, which clipwell cannot fetch", false},
      {"empty_playlist", "yt-dlp found no video in this playlist", false},
      {"huge", "yt-dlp's answer was larger than 16 MiB", true},
      {"error", "yt-dlp: ERROR: [generic] Unable to download webpage: HTTP Error 404: Not Found",
       true},
      {"silent_failure", "yt-dlp ended with exit code 2", true},
      {"crash", "yt-dlp crashed: Traceback (most recent call last):", true},
  };
  const TStandIns stand_ins;
  for (const TCase& c : cases) {
    for (const QDate today : {fresh_day, late_day}) {
      const TYtdlpResult result = ask(stand_ins.program(c.mode), "http://127.0.0.1:1/p", today);
      EXPECT_EQ(result.outcome, TYtdlpResult::TOutcome::failed) << c.mode;
      EXPECT_NE(result.message.find(c.message), std::string::npos)
          << c.mode << ": " << result.message;
      const bool told =
          result.message.find("yt-dlp 2023.03.04 is older than 90 days") != std::string::npos;
      EXPECT_EQ(told, c.yt_dlp_failed && today == late_day) << c.mode << ": " << result.message;
      if (told) {
        EXPECT_NE(result.message.find("update it"), std::string::npos);
      }
      EXPECT_TRUE(result.video.streams.empty()) << c.mode;
    }
  }
}

TEST(Ytdlp, AProgramThatHangsIsKilledAtTheTimeLimit) {
  const TStandIns stand_ins;
  TYtdlpRequest request;
  request.program = stand_ins.program("hang");
  request.link = "http://127.0.0.1:1/p";
  request.time_limit = std::chrono::seconds(1);
  request.today = late_day;
  const TYtdlpResult result = ask_ytdlp(request);
  EXPECT_EQ(result.outcome, TYtdlpResult::TOutcome::failed);
  EXPECT_NE(result.message.find("yt-dlp gave no answer within 1 s"), std::string::npos)
      << result.message;
  EXPECT_NE(result.message.find("update it"), std::string::npos) << result.message;
  expect_it_and_its_child_ended(stand_ins, "hang");
}

TEST(Ytdlp, StopEndsTheWaitAtOnceAndTheProgramWithIt) {
  const TStandIns stand_ins;
  TStopSignal stop;
  TYtdlpRequest request;
  request.program = stand_ins.program("hang");
  request.link = "http://127.0.0.1:1/p";
  request.stop = &stop;
  request.time_limit = std::chrono::hours(1);
  // Stop is pressed once the program runs and has noted itself, as a user presses it mid-wait.
  QTimer poll;
  int polls = 0;
  QObject::connect(&poll, &QTimer::timeout, [&] {
    const std::vector<std::string> child = stand_ins.seen("hang", "child:");
    if (!child.empty() || ++polls > 3000) stop.raise();
  });
  poll.start(5);
  const TYtdlpResult result = ask_ytdlp(request);
  poll.stop();
  EXPECT_LE(polls, 3000) << "the stand-in never started";
  EXPECT_EQ(result.outcome, TYtdlpResult::TOutcome::stopped) << outcome_name(result.outcome);
  EXPECT_EQ(result.message, "");
  expect_it_and_its_child_ended(stand_ins, "hang");

  // Raised before the start, it starts nothing.
  TStopSignal raised;
  raised.raise();
  request.program = stand_ins.program("single");
  request.stop = &raised;
  EXPECT_EQ(ask_ytdlp(request).outcome, TYtdlpResult::TOutcome::stopped);
  EXPECT_TRUE(stand_ins.seen("single").empty());
}

TEST(Ytdlp, GoodAnswersGiveTheStreamsAndTheirHeaderLines) {
  const TStandIns stand_ins;
  {
    const TYtdlpResult result = ask(stand_ins.program("single"), "http://127.0.0.1:1/p");
    ASSERT_EQ(result.outcome, TYtdlpResult::TOutcome::found) << result.message;
    // The title of dots and slashes names no path and no hidden file.
    EXPECT_EQ(result.video.title.find('/'), std::string::npos);
    EXPECT_EQ(result.video.title, "......  ..");
    EXPECT_EQ(result.video.id, "clip-7");
    EXPECT_EQ(file_name_for(result.video.title, result.video.id, 0, 255), "clip-7.avi");
    ASSERT_EQ(result.video.streams.size(), 1u);
    const TYtdlpStream& stream = result.video.streams[0];
    EXPECT_EQ(stream.address, "http://127.0.0.1:1/clip.mp4");
    EXPECT_EQ(stream.protocol, "http");
    EXPECT_EQ(stream.kind, TStreamKind::direct);
    EXPECT_EQ(stream.format_id, "18");
    EXPECT_EQ(stream.extension, "mp4");
    EXPECT_EQ(stream.video_codec, "avc1.42001E");
    EXPECT_EQ(stream.audio_codec, "mp4a.40.2");
    // Only the lines that say who asks: no Accept of yt-dlp's own.
    EXPECT_EQ(stream.header_lines,
              (std::vector<std::string>{"User-Agent: Stand-in/1.0",
                                        "Referer: http://127.0.0.1:1/page", "Cookie: a=1; b=2"}));
  }
  {
    const TYtdlpResult result = ask(stand_ins.program("separate"), "http://127.0.0.1:1/p");
    ASSERT_EQ(result.outcome, TYtdlpResult::TOutcome::found) << result.message;
    ASSERT_EQ(result.video.streams.size(), 2u);
    const TYtdlpStream& video = result.video.streams[0];
    const TYtdlpStream& audio = result.video.streams[1];
    EXPECT_EQ(video.address, "https://127.0.0.1:1/video.webm");
    EXPECT_EQ(video.video_codec, "vp9");
    EXPECT_EQ(video.audio_codec, "none");
    EXPECT_EQ(audio.address, "https://127.0.0.1:1/audio.webm");
    EXPECT_EQ(audio.audio_codec, "opus");
    EXPECT_EQ(video.kind, TStreamKind::direct);
    EXPECT_EQ(audio.kind, TStreamKind::direct);
    // The cookies given apart from the header lines become one Cookie line, without attributes.
    EXPECT_EQ(video.header_lines,
              (std::vector<std::string>{"User-Agent: Stand-in/2.0", "Cookie: sid=abc; pref=x"}));
    // A value with a line break would add a header line of its own: it is left out.
    EXPECT_EQ(audio.header_lines, std::vector<std::string>{"User-Agent: Stand-in/2.0"});
    // Sizes as given or guessed, for one gauge over both.
    EXPECT_EQ(video.size, 3000000);
    EXPECT_EQ(audio.size, 1000000);
    EXPECT_DOUBLE_EQ(video.bitrate, 900.5);
    EXPECT_DOUBLE_EQ(first_stream_share(video, audio), 0.75);
  }
  {
    // What an address may not hold is encoded, as a browser encodes it; the rest stays.
    const TYtdlpResult result = ask(stand_ins.program("odd_address"), "http://127.0.0.1:1/p");
    ASSERT_EQ(result.outcome, TYtdlpResult::TOutcome::found) << result.message;
    ASSERT_EQ(result.video.streams.size(), 1u);
    EXPECT_EQ(result.video.streams[0].address,
              "http://127.0.0.1:1/a%20b%7Cc%7Bd%7D%5Ee%41.mp4?x=1%202%60");
  }
  {
    const TYtdlpResult result = ask(stand_ins.program("playlist"), "http://127.0.0.1:1/p");
    ASSERT_EQ(result.outcome, TYtdlpResult::TOutcome::found) << result.message;
    EXPECT_EQ(result.video.title, "First");
    ASSERT_EQ(result.video.streams.size(), 1u);
    EXPECT_EQ(result.video.streams[0].address, "http://127.0.0.1:1/first.mp4");
  }
  {
    const TYtdlpResult result = ask(stand_ins.program("manifest"), "http://127.0.0.1:1/p");
    ASSERT_EQ(result.outcome, TYtdlpResult::TOutcome::found) << result.message;
    ASSERT_EQ(result.video.streams.size(), 1u);
    EXPECT_EQ(result.video.streams[0].kind, TStreamKind::manifest);
    EXPECT_EQ(result.video.streams[0].protocol, "m3u8_native");
  }
  {
    // Far beyond any real answer, yet within the bound.
    const TYtdlpResult result = ask(stand_ins.program("large"), "http://127.0.0.1:1/p");
    ASSERT_EQ(result.outcome, TYtdlpResult::TOutcome::found) << result.message;
    EXPECT_EQ(result.video.title, "Large");
  }
}

// The first stream's part of the gauge: by sizes when both are known, else by bitrates.
TEST(Ytdlp, TheFirstStreamsPartOfOneGaugeComesFromSizesOrBitrates) {
  struct TCase {
    std::int64_t size1, size2;
    double rate1, rate2;
    double share;
  };
  const TCase cases[] = {{300, 100, 1, 3, 0.75}, {300, 0, 100, 300, 0.25}, {0, 0, 0, 50, 0.9}};
  for (const TCase& c : cases) {
    TYtdlpStream first, second;
    first.size = c.size1;
    second.size = c.size2;
    first.bitrate = c.rate1;
    second.bitrate = c.rate2;
    EXPECT_DOUBLE_EQ(first_stream_share(first, second), c.share) << c.size1 << " " << c.rate1;
  }
}

TEST(Ytdlp, TheLinkComesLastAfterTheEndOfTheOptions) {
  const TStandIns stand_ins;
  for (const std::string link : {"--exec=touch x", "-f", "http://127.0.0.1:1/p"}) {
    ASSERT_EQ(ask(stand_ins.program("single"), link).outcome, TYtdlpResult::TOutcome::found);
    const std::vector<std::string> arguments = stand_ins.seen("single", "arg:");
    ASSERT_GE(arguments.size(), 2u);
    EXPECT_EQ(arguments[arguments.size() - 2], "--") << link;
    EXPECT_EQ(arguments.back(), link);
    EXPECT_EQ(std::count(arguments.begin(), arguments.end(), "--"), 1) << link;
    for (const char* option : {"--dump-single-json", "--no-playlist", "--ignore-config"})
      EXPECT_NE(std::find(arguments.begin(), arguments.end(), option), arguments.end()) << option;
    const auto format = std::find(arguments.begin(), arguments.end(), "-f");
    ASSERT_NE(format, arguments.end());
    EXPECT_EQ(*std::next(format), ytdlp_format_choice);
  }
}

TEST(Ytdlp, TheProxyReachesItThroughItsEnvironmentOnly) {
  const TStandIns stand_ins;
  // Whatever this process's environment says about proxies never reaches yt-dlp.
  const TEnvironmentVariable outside_https("HTTPS_PROXY", "http://192.0.2.1:8080");
  const TEnvironmentVariable outside_all("all_proxy", "http://192.0.2.1:8080");
  const TEnvironmentVariable outside_http("http_proxy", "http://192.0.2.1:8080");
  const TEnvironmentVariable bypass("no_proxy", "127.0.0.1");
  struct TCase {
    TProxyInputs proxy;
    std::vector<std::string> variables;
  };
  const std::string encoded = "http://us%20er:p%40ss%3Aw%2Fd%25@127.0.0.1:3128";
  const TCase cases[] = {
      {{true, "127.0.0.1", " 3128 ", "us er", "p@ss:w/d%"},
       {"http_proxy=" + encoded, "https_proxy=" + encoded}},
      {{true, "proxy.local", "8080", "", "ignored"},
       {"http_proxy=http://proxy.local:8080", "https_proxy=http://proxy.local:8080"}},
      {{false, "127.0.0.1", "3128", "user", "secret"}, {}},
      {{true, "  ", "3128", "user", "secret"}, {}},
  };
  for (const TCase& c : cases) {
    TYtdlpRequest request;
    request.program = stand_ins.program("single");
    request.link = "http://127.0.0.1:1/p";
    request.proxy = c.proxy;
    ASSERT_EQ(ask_ytdlp(request).outcome, TYtdlpResult::TOutcome::found);
    std::vector<std::string> variables = stand_ins.seen("single", "env:");
    std::sort(variables.begin(), variables.end());
    EXPECT_EQ(variables, c.variables) << c.proxy.server;
    for (const std::string& argument : stand_ins.seen("single", "arg:")) {
      EXPECT_EQ(argument.find(c.proxy.password), std::string::npos) << argument;
      EXPECT_EQ(argument.find("proxy"), std::string::npos) << argument;
    }
  }
  TYtdlpRequest bad_port;
  bad_port.program = stand_ins.program("single");
  bad_port.proxy = {true, "127.0.0.1", "70000", "", ""};
  try {
    ask_ytdlp(bad_port);
    ADD_FAILURE() << "a port past 65535 went through";
  } catch (const TFailure& failure) {
    EXPECT_STREQ(failure.what(), "'70000' is not a valid port number");
  }
}

TEST(Ytdlp, TheProgramIsTheSettingsOrTheOneOnPath) {
  const TStandIns stand_ins;
  const std::string on_path = (stand_ins.folder() / "bin").string();
  std::filesystem::create_directories(on_path);
  std::filesystem::create_symlink(YTDLP_STAND_IN, on_path + "/yt-dlp");
  const std::string plain_file = (stand_ins.folder() / "not-a-program").string();
  std::ofstream(plain_file) << "#!/bin/sh\n";
  const TEnvironmentVariable path("PATH", on_path);
  EXPECT_EQ(find_ytdlp(""), on_path + "/yt-dlp");
  EXPECT_EQ(find_ytdlp("  "), on_path + "/yt-dlp");
  EXPECT_EQ(find_ytdlp("yt-dlp"), on_path + "/yt-dlp");
  EXPECT_EQ(find_ytdlp(stand_ins.program("single")), stand_ins.program("single"));
  EXPECT_EQ(find_ytdlp("no-such-program"), "");
  EXPECT_EQ(find_ytdlp(on_path + "/missing"), "");
  EXPECT_EQ(find_ytdlp(plain_file), "");  // not executable
  EXPECT_EQ(find_ytdlp(on_path), "");     // a folder
  EXPECT_EQ(ytdlp_version(find_ytdlp("")), "2023.03.04");
  EXPECT_EQ(ytdlp_version(stand_ins.program("no_version")), "not a version");
  EXPECT_EQ(ytdlp_version(on_path + "/missing"), "");

  const TYtdlpResult none = ask("", "http://127.0.0.1:1/p");
  EXPECT_EQ(none.outcome, TYtdlpResult::TOutcome::failed);
  EXPECT_EQ(none.message, "yt-dlp was not found");
  const TYtdlpResult gone = ask(on_path + "/missing", "http://127.0.0.1:1/p");
  EXPECT_EQ(gone.outcome, TYtdlpResult::TOutcome::failed);
  EXPECT_TRUE(gone.message.starts_with("yt-dlp could not be started: ")) << gone.message;
}

TEST(Ytdlp, TheReleaseDayTellsWhetherItIsOutdated) {
  struct TCase {
    const char* version;
    QDate today;
    bool outdated;
  };
  const TCase cases[] = {
      {"2023.03.04", QDate(2023, 6, 2), false},  // 90 days
      {"2023.03.04", QDate(2023, 6, 3), true},   // 91 days
      {"2024.10.22.232845", QDate(2024, 12, 1), false},
      {"2024.10.22.232845", QDate(2025, 3, 1), true},
      {"2023.02.30", QDate(2026, 1, 1), false},  // no day
      {"not a version", QDate(2026, 1, 1), false},
      {"", QDate(2026, 1, 1), false},
      {"23.03.04", QDate(2026, 1, 1), false},
  };
  for (const TCase& c : cases) {
    const std::string note = ytdlp_outdated_note(c.version, c.today);
    EXPECT_EQ(!note.empty(), c.outdated) << c.version << ": " << note;
    if (c.outdated) {
      EXPECT_EQ(note.find("yt-dlp " + std::string(c.version) + " is older than 90 days"), 0u);
    }
  }
  EXPECT_EQ(ytdlp_release_date("2023.03.04"), QDate(2023, 3, 4));
}

// ---- The real yt-dlp, on pages served here ----

class YtdlpReal : public ::testing::Test {
 protected:
  void SetUp() override {
    m_program = find_ytdlp("");
    if (m_program.empty()) GTEST_SKIP() << "yt-dlp is not installed (scripts/setup installs it)";
  }
  std::string m_program;
};

std::string video_page(const std::string& title) {
  return "<html><head><title>" + title +
         "</title></head><body><video src=\"/clip.mp4\" type=\"video/mp4\"></video></body></html>";
}

TEST_F(YtdlpReal, AVideoPageGivesItsStreamAndHeaderLines) {
  TScriptServer site([](const TRequest& request, TConnection& c) {
    if (request.path() == "/clip.page")
      c.reply("200 OK", video_page("Clip at home"), {"Content-Type: text/html"});
    else
      c.reply("404 Not Found", "");
  });
  const TYtdlpResult result = ask(m_program, site.url("/clip.page"));
  ASSERT_EQ(result.outcome, TYtdlpResult::TOutcome::found) << result.message;
  EXPECT_TRUE(result.video.title.starts_with("Clip at home")) << result.video.title;
  ASSERT_EQ(result.video.streams.size(), 1u);
  const TYtdlpStream& stream = result.video.streams[0];
  EXPECT_EQ(stream.address, site.url("/clip.mp4"));
  EXPECT_EQ(stream.protocol, "http");
  EXPECT_EQ(stream.kind, TStreamKind::direct);
  EXPECT_NE(std::find(stream.header_lines.begin(), stream.header_lines.end(),
                      "Referer: " + site.url("/clip.page")),
            stream.header_lines.end());
  EXPECT_TRUE(
      std::any_of(stream.header_lines.begin(), stream.header_lines.end(),
                  [](const std::string& line) { return line.starts_with("User-Agent: "); }));
  EXPECT_FALSE(site.requests().empty());
}

TEST_F(YtdlpReal, ATitleOfDotsAndSlashesNamesNoPath) {
  TScriptServer site([](const TRequest& request, TConnection& c) {
    c.reply("200 OK", request.path() == "/p" ? video_page("../../..//etc/.") : "",
            {"Content-Type: text/html"});
  });
  const TYtdlpResult result = ask(m_program, site.url("/p"));
  ASSERT_EQ(result.outcome, TYtdlpResult::TOutcome::found) << result.message;
  EXPECT_EQ(result.video.title.find('/'), std::string::npos) << result.video.title;
  EXPECT_TRUE(result.video.title.starts_with("......etc.")) << result.video.title;
  const std::string name = file_name_for(result.video.title, result.video.id, 0, 255);
  EXPECT_EQ(name.find('/'), std::string::npos) << name;
  EXPECT_NE(name.front(), '.') << name;
}

TEST_F(YtdlpReal, APageOfSeveralVideosGivesTheFirst) {
  TScriptServer site([](const TRequest& request, TConnection& c) {
    c.reply("200 OK",
            request.path() == "/two"
                ? "<html><head><title>Two clips</title></head><body><video src=\"/first.mp4\">"
                  "</video><video src=\"/second.mp4\"></video></body></html>"
                : "",
            {"Content-Type: text/html"});
  });
  const TYtdlpResult result = ask(m_program, site.url("/two"));
  ASSERT_EQ(result.outcome, TYtdlpResult::TOutcome::found) << result.message;
  EXPECT_TRUE(result.video.title.starts_with("Two clips")) << result.video.title;
  ASSERT_EQ(result.video.streams.size(), 1u);
  EXPECT_EQ(result.video.streams[0].address, site.url("/first.mp4"));
}

TEST_F(YtdlpReal, APageItCannotReadGivesItsOwnErrorLine) {
  TScriptServer site([](const TRequest&, TConnection& c) {
    c.reply("200 OK", "<html><head><title>Words</title></head><body>No video.</body></html>",
            {"Content-Type: text/html"});
  });
  const std::string link = site.url("/words.html");
  const TYtdlpResult fresh = ask(m_program, link, fresh_day);
  EXPECT_EQ(fresh.outcome, TYtdlpResult::TOutcome::failed);
  EXPECT_EQ(fresh.message, "yt-dlp: ERROR: Unsupported URL: " + link);
  const std::string version = ytdlp_version(m_program);
  ASSERT_TRUE(ytdlp_release_date(version)) << version;
  // Long after its release, the same failure tells the user to update.
  const TYtdlpResult late = ask(m_program, link, ytdlp_release_date(version)->addDays(91));
  EXPECT_EQ(late.message,
            "yt-dlp: ERROR: Unsupported URL: " + link + ". " +
                ytdlp_outdated_note(version, ytdlp_release_date(version)->addDays(91)));
}

TEST_F(YtdlpReal, ALinkThatBeginsWithADashIsNeverAnOption) {
  // Read as an option, "--version" would answer with the version, and "-J" with nothing.
  for (const std::string link : {"--version", "-J", "--exec=touch x"}) {
    const TYtdlpResult result = ask(m_program, link);
    EXPECT_EQ(result.outcome, TYtdlpResult::TOutcome::failed) << link;
    EXPECT_NE(result.message.find("ERROR: [generic] None: '" + link + "' is not a valid URL"),
              std::string::npos)
        << link << ": " << result.message;
  }
}

TEST_F(YtdlpReal, ItTakesTheProxyOfTheSettingsAndNoneFromTheEnvironment) {
  // A proxy that serves the page for any address, and one in the environment that must not be
  // asked. The page's own address is a closed port: only a proxy can answer it.
  TScriptServer proxy([](const TRequest& request, TConnection& c) {
    c.reply("200 OK", request.path() == "/p" ? video_page("Through the proxy") : "",
            {"Content-Type: text/html"});
  });
  TScriptServer outside([](const TRequest&, TConnection& c) { c.reply("502 Bad Gateway", ""); });
  const TEnvironmentVariable http("http_proxy", outside.url());
  const TEnvironmentVariable https("HTTPS_PROXY", outside.url());
  TYtdlpRequest request;
  request.program = m_program;
  request.link = "http://127.0.0.1:1/p";
  request.today = fresh_day;
  request.proxy = {true, "127.0.0.1", std::to_string(proxy.port()), "us er", "p@ss:w/d%"};
  const TYtdlpResult result = ask_ytdlp(request);
  ASSERT_EQ(result.outcome, TYtdlpResult::TOutcome::found) << result.message;
  EXPECT_TRUE(result.video.title.starts_with("Through the proxy")) << result.video.title;
  ASSERT_FALSE(proxy.requests().empty());
  const TRequest first = proxy.requests().front();
  EXPECT_EQ(first.target, "http://127.0.0.1:1/p");
  EXPECT_EQ(first.header("Proxy-Authorization"),
            "Basic " + QByteArray("us er:p@ss:w/d%").toBase64().toStdString());
  EXPECT_TRUE(outside.requests().empty());

  // Without the setting it goes direct, whatever the environment says: the closed port.
  request.proxy.use = false;
  const TYtdlpResult direct = ask_ytdlp(request);
  EXPECT_EQ(direct.outcome, TYtdlpResult::TOutcome::failed);
  EXPECT_NE(direct.message.find("ERROR:"), std::string::npos) << direct.message;
  EXPECT_TRUE(outside.requests().empty());
}

TEST_F(YtdlpReal, ADashManifestGivesTheChosenVideoAndSoundApart) {
  struct TCase {
    const char* what;
    std::vector<std::string> video;
    std::vector<std::string> audio;
    const char* video_id;
    const char* audio_id;
  };
  const TCase cases[] = {
      {"H.264 up to 1080 lines, not the larger one nor AV1",
       {"h264-720 avc1.4d401f 1280 720 900000", "h264-1440 avc1.640032 2560 1440 5000000",
        "av1-1080 av01.0.08M.08 1920 1080 3000000"},
       {"aac mp4a.40.2 128000"},
       "h264-720",
       "aac"},
      {"VP9 at 1080 lines before H.264 at 480",
       {"h264-480 avc1.4d401e 854 480 600000", "vp9-1080 vp09.00.40.08 1920 1080 2500000",
        "av1-2160 av01.0.12M.08 3840 2160 9000000"},
       {"sound-opus opus 160000", "sound-aac mp4a.40.2 96000"},
       "vp9-1080",
       "sound-opus"},
  };
  for (const TCase& c : cases) {
    const std::string manifest = test::dash_manifest(c.video, c.audio);
    TScriptServer site([&manifest](const TRequest& request, TConnection& c) {
      if (request.path() == "/clip.mpd")
        c.reply("200 OK", manifest, {"Content-Type: application/dash+xml"});
      else
        c.reply("404 Not Found", "");
    });
    const TYtdlpResult result = ask(m_program, site.url("/clip.mpd"));
    ASSERT_EQ(result.outcome, TYtdlpResult::TOutcome::found) << c.what << ": " << result.message;
    ASSERT_EQ(result.video.streams.size(), 2u) << c.what;
    const TYtdlpStream& video = result.video.streams[0];
    const TYtdlpStream& audio = result.video.streams[1];
    EXPECT_EQ(video.format_id, c.video_id) << c.what;
    EXPECT_EQ(audio.format_id, c.audio_id) << c.what;
    EXPECT_EQ(video.address, site.url("/" + std::string(c.video_id) + ".mp4")) << c.what;
    EXPECT_EQ(audio.address, site.url("/" + std::string(c.audio_id) + ".m4a")) << c.what;
    EXPECT_EQ(audio.video_codec, "none") << c.what;
    // Whole files: our own transfer fetches them.
    for (const TYtdlpStream* stream : {&video, &audio}) {
      EXPECT_EQ(stream->protocol, "http") << c.what;
      EXPECT_EQ(stream->kind, TStreamKind::direct) << c.what;
    }
    // Only the manifest was asked for; the streams are left for the transfer.
    for (const TRequest& request : site.requests()) EXPECT_EQ(request.path(), "/clip.mpd");
  }
}

TEST_F(YtdlpReal, StreamsInFragmentsAreManifestsThatOnlyYtdlpFetches) {
  const std::string dash =
      test::dash_manifest({"h264-720 avc1.4d401f 1280 720 900000"}, {"aac mp4a.40.2 128000"}, true);
  const std::string hls =
      "#EXTM3U\n#EXT-X-VERSION:3\n#EXT-X-TARGETDURATION:2\n#EXT-X-MEDIA-SEQUENCE:0\n"
      "#EXTINF:2.0,\nsegment0.ts\n#EXTINF:2.0,\nsegment1.ts\n#EXT-X-ENDLIST\n";
  TScriptServer site([&](const TRequest& request, TConnection& c) {
    if (request.path() == "/clip.mpd")
      c.reply("200 OK", dash, {"Content-Type: application/dash+xml"});
    else if (request.path() == "/list.m3u8")
      c.reply("200 OK", hls, {"Content-Type: application/vnd.apple.mpegurl"});
    else
      c.reply("404 Not Found", "");
  });
  {
    const TYtdlpResult result = ask(m_program, site.url("/list.m3u8"));
    ASSERT_EQ(result.outcome, TYtdlpResult::TOutcome::found) << result.message;
    ASSERT_EQ(result.video.streams.size(), 1u);
    EXPECT_EQ(result.video.streams[0].address, site.url("/list.m3u8"));
    EXPECT_EQ(result.video.streams[0].protocol, "m3u8_native");
    EXPECT_EQ(result.video.streams[0].kind, TStreamKind::manifest);
  }
  {
    const TYtdlpResult result = ask(m_program, site.url("/clip.mpd"));
    ASSERT_EQ(result.outcome, TYtdlpResult::TOutcome::found) << result.message;
    ASSERT_EQ(result.video.streams.size(), 2u);
    for (const TYtdlpStream& stream : result.video.streams) {
      EXPECT_EQ(stream.protocol, "http_dash_segments") << stream.format_id;
      EXPECT_EQ(stream.kind, TStreamKind::manifest) << stream.format_id;
    }
    EXPECT_EQ(result.video.streams[0].format_id, "h264-720");
    EXPECT_EQ(result.video.streams[1].format_id, "aac");
  }
}

// Only the size that yt-dlp names as the file's own ("filesize", a whole number) holds a transfer
// to it; a guess only shares out the gauge.
TEST(Ytdlp, OnlyTheFilesOwnSizeIsExact) {
  const struct {
    const char* sizes;
    std::int64_t size;
    bool exact;
  } cases[] = {
      {R"("filesize": 3000000)", 3000000, true},
      {R"("filesize": 7, "filesize_approx": 9)", 7, true},
      {R"("filesize_approx": 1000000.7)", 1000000, false},
      {R"("filesize": null, "filesize_approx": 2000)", 2000, false},
      {R"("filesize": 2500.5)", 2500, false},
      {R"("filesize": 0)", 0, false},
      {"", 0, false},
  };
  for (const auto& c : cases) {
    std::string answer = R"({"id": "x", "title": "T", "url": "http://127.0.0.1:1/v.mp4")";
    if (*c.sizes) answer += std::string(", ") + c.sizes;
    const TYtdlpVideo video = parse_ytdlp_answer(answer + "}");
    ASSERT_EQ(video.streams.size(), 1u);
    EXPECT_EQ(video.streams[0].size, c.size) << c.sizes;
    EXPECT_EQ(video.streams[0].size_exact, c.exact) << c.sizes;
  }
}

}  // namespace
}  // namespace clipwell
