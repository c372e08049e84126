#include "resolve/ytdlp_fetch.h"

#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QTimer>
#include <algorithm>
#include <cerrno>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>

#include "convert/converter.h"
#include "download/working_folder.h"
#include "media.h"
#include "process.h"
#include "script_server.h"
#include "temp_folder.h"
#include "ytdlp_stand_ins.h"

namespace clipwell {
namespace {

using test::TConnection;
using test::TGate;
using test::TRequest;
using test::TScriptServer;
using test::TTempFolder;

// ---- Reading yt-dlp's progress lines ----

TEST(YtdlpFetchLines, ProgressLinesAreReadAndAnythingElseIsNot) {
  struct TCase {
    const char* line;
    bool read;
    std::int64_t downloaded, total;
    const char* part;
  };
  const TCase cases[] = {
      {"[clipwell-progress] 816 NA 4080.0 0", true, 816, 4080, "0"},
      {"[clipwell-progress] 18115 18115 NA 0", true, 18115, 18115, "0"},
      {"[clipwell-progress] 10 20 30 h264 720p", true, 10, 20, "h264 720p"},
      {"[clipwell-progress] 5 NA NA hls-1", true, 5, 0, "hls-1"},
      {"[clipwell-progress] 5 None None ", true, 5, 0, ""},
      {"[clipwell-progress] NA NA 100 x", false, 0, 0, ""},
      {"[clipwell-progress] -5 NA 100 x", false, 0, 0, ""},
      {"[clipwell-progress] 1e9 NA 100 x", false, 0, 0, ""},
      {"[clipwell-progress] 99999999999999999999 NA NA x", false, 0, 0, ""},
      {"[clipwell-progress] 12 ab 100 x", false, 0, 0, ""},
      {"[clipwell-progress] 12", false, 0, 0, ""},
      {"[download]  42.0% of 1.00MiB", false, 0, 0, ""},
      {" [clipwell-progress] 1 2 3 x", false, 0, 0, ""},
      {"", false, 0, 0, ""},
  };
  for (const TCase& c : cases) {
    const auto read = parse_ytdlp_progress(c.line);
    ASSERT_EQ(read.has_value(), c.read) << c.line;
    if (!read) continue;
    EXPECT_EQ(read->downloaded, c.downloaded) << c.line;
    EXPECT_EQ(read->total, c.total) << c.line;
    EXPECT_EQ(read->part, c.part) << c.line;
  }
}

TEST(YtdlpFetchLines, TheLinkComesLastAfterTheEndOfOptions) {
  const std::vector<std::string> arguments =
      ytdlp_fetch_arguments("--exec=touch x", "0+1", "/opt/ffmpeg");
  ASSERT_GE(arguments.size(), 2u);
  EXPECT_EQ(arguments[arguments.size() - 2], "--");
  EXPECT_EQ(arguments.back(), "--exec=touch x");
  for (const char* wanted : {"--ignore-config", "--no-playlist", "--newline", "--format=0+1",
                             "--ffmpeg-location=/opt/ffmpeg", "--abort-on-unavailable-fragment"})
    EXPECT_NE(std::find(arguments.begin(), arguments.end(), wanted), arguments.end()) << wanted;
  TYtdlpStream video, audio;
  video.format_id = "h264-720";
  audio.format_id = "aac";
  EXPECT_EQ(ytdlp_format_ids({video, audio}), "h264-720+aac");
  EXPECT_EQ(ytdlp_format_ids({video}), "h264-720");
}

// ---- The real yt-dlp fetching manifests served here ----

// What the gauge was shown, each update: its clock moves a second a call, so none is skipped.
class TRecordingView : public TProgressView {
 public:
  void show_progress(int position, const std::string& size_text) override {
    positions.push_back(position);
    texts.push_back(size_text);
  }
  std::vector<int> positions;
  std::vector<std::string> texts;
};

struct TGauge {
  TRecordingView view;
  std::chrono::steady_clock::time_point now{};
  TTransferProgress progress{view, [this] { return now += std::chrono::seconds(1); }};
};

// A short clip cut by the system's FFmpeg into an HLS playlist of MPEG-TS segments and a DASH
// manifest of separate video and sound in fragments, one second each; made once for the suite.
class TManifests {
 public:
  TManifests() {
    const std::string sources =
        "ffmpeg -nostdin -v error -y -f lavfi -i testsrc=duration=4:size=160x120:rate=15 "
        "-f lavfi -i sine=frequency=440:duration=4 ";
    const std::string hls = (m_folder / "hls").string();
    const std::string dash = (m_folder / "dash").string();
    std::filesystem::create_directories(hls);
    std::filesystem::create_directories(dash);
    m_made = std::system((sources +
                          "-c:v libx264 -g 15 -c:a aac -f hls -hls_time 1 "
                          "-hls_list_size 0 -hls_segment_filename '" +
                          hls + "/seg%d.ts' '" + hls + "/list.m3u8'")
                             .c_str()) == 0 &&
             std::system((sources +
                          "-map 0:v -map 1:a -c:v libx264 -g 15 -c:a aac -f dash -seg_duration 1 "
                          "-use_template 1 -use_timeline 0 "
                          "-adaptation_sets 'id=0,streams=v id=1,streams=a' "
                          "-init_seg_name 'init-$RepresentationID$.m4s' "
                          "-media_seg_name 'chunk-$RepresentationID$-$Number$.m4s' '" +
                          dash + "/clip.mpd'")
                             .c_str()) == 0;
    for (const char* folder : {"hls", "dash"})
      for (const std::string& name : TTempFolder::names_in(m_folder / folder))
        m_files["/" + std::string(folder) + "/" + name] = test::read_file(m_folder / folder / name);
    // The schema's address is only a word in the manifest, but none such stays in what is served.
    std::string& mpd = m_files["/dash/clip.mpd"];
    if (const std::size_t at = mpd.find("xsi:schemaLocation=\""); at != std::string::npos)
      mpd.erase(at, mpd.find('"', at + 20) + 1 - at);
  }
  bool made() const { return m_made && m_files.size() > 8; }
  const std::string* file(const std::string& path) const {
    const auto found = m_files.find(path);
    return found == m_files.end() ? nullptr : &found->second;
  }

 private:
  TTempFolder m_folder;
  bool m_made = false;
  std::map<std::string, std::string> m_files;
};

const TManifests& manifests() {
  static const TManifests made;
  return made;
}

// Serves the manifests and their fragments; a request for gate_path holds at the gate first.
class TManifestSite {
 public:
  explicit TManifestSite(std::string gate_path = {}) : m_gate_path(std::move(gate_path)) {}
  std::string url(const std::string& path) const { return m_server.url(path); }
  std::uint16_t port() const { return m_server.port(); }
  TGate& gate() { return *m_gate; }
  bool asked_for(const std::string& path) const {
    for (const TRequest& request : m_server.requests())
      if (request.path() == path) return true;
    return false;
  }

 private:
  std::string m_gate_path;
  std::shared_ptr<TGate> m_gate = std::make_shared<TGate>();
  TScriptServer m_server{[this](const TRequest& request, TConnection& c) {
    const std::string path = request.path();
    if (path == m_gate_path) c.hold(*m_gate);
    const std::string* body = manifests().file(path);
    if (!body) {
      c.reply("404 Not Found", "");
      return;
    }
    const char* type = path.ends_with(".m3u8")  ? "application/vnd.apple.mpegurl"
                       : path.ends_with(".mpd") ? "application/dash+xml"
                       : path.ends_with(".ts")  ? "video/mp2t"
                                                : "video/mp4";
    c.reply("200 OK", *body, {std::string("Content-Type: ") + type});
  }};
};

bool is_hidden_working_file(const std::string& name) {
  return name.size() == 17 && name.front() == '.' && name.ends_with("_qrtx.part");
}

class YtdlpFetch : public ::testing::Test {
 protected:
  void SetUp() override {
    m_program = find_ytdlp("");
    if (m_program.empty()) GTEST_SKIP() << "yt-dlp is not installed (scripts/setup installs it)";
    ASSERT_TRUE(manifests().made()) << "the system's FFmpeg could not cut the manifests";
  }
  // What yt-dlp was asked about the link, as the job asks it first; its format ids.
  std::string formats_of(const std::string& link) {
    TYtdlpRequest ask;
    ask.program = m_program;
    ask.link = link;
    const TYtdlpResult found = ask_ytdlp(ask);
    EXPECT_EQ(found.outcome, TYtdlpResult::TOutcome::found) << found.message;
    for (const TYtdlpStream& stream : found.video.streams)
      EXPECT_EQ(stream.kind, TStreamKind::manifest) << stream.format_id;
    return ytdlp_format_ids(found.video.streams);
  }
  TYtdlpFetchOutcome fetch(const std::string& link, const std::string& formats,
                           TTransferProgress& progress, TStopSignal* stop = nullptr,
                           std::chrono::milliseconds stall_limit = std::chrono::seconds(120),
                           const TProxyInputs& proxy = {}, const std::string& merger = {}) {
    return fetch_with_ytdlp({.program = m_program,
                             .link = link,
                             .formats = formats,
                             .proxy = proxy,
                             .save_folder = m_save_folder,
                             .progress = progress,
                             .stop = stop,
                             .merger = merger,
                             .stall_limit = stall_limit});
  }
  std::string m_program;
  TTempFolder m_save;
  // Opened once, as a job opens it: the file handed back is reached through it.
  const TSaveFolder m_save_folder{m_save.str()};
};

TEST_F(YtdlpFetch, ManifestsAreFetchedInFragmentsIntoOneHiddenWorkingFile) {
  struct TCase {
    const char* what;
    const char* link;
    const char* formats;  // what the earlier answer chose
    std::vector<std::string> fragments;
    const char* extension;
  };
  const TCase cases[] = {
      {"HLS", "/hls/list.m3u8", "0", {"/hls/seg0.ts", "/hls/seg3.ts"}, "mp4"},
      // Video and sound apart, joined by yt-dlp.
      {"DASH",
       "/dash/clip.mpd",
       "0+1",
       {"/dash/init-0.m4s", "/dash/chunk-0-4.m4s", "/dash/init-1.m4s", "/dash/chunk-1-4.m4s"},
       "mp4"},
  };
  for (const TCase& c : cases) {
    TManifestSite site;
    EXPECT_EQ(formats_of(site.url(c.link)), c.formats) << c.what;
    TGauge gauge;
    TYtdlpFetchOutcome outcome = fetch(site.url(c.link), c.formats, gauge.progress);
    ASSERT_EQ(outcome.end, TYtdlpFetchOutcome::TEnd::fetched) << c.what << ": " << outcome.message;
    ASSERT_TRUE(outcome.file) << c.what;
    EXPECT_EQ(outcome.extension, c.extension) << c.what;
    for (const std::string& fragment : c.fragments)
      EXPECT_TRUE(site.asked_for(fragment)) << c.what << ": " << fragment;

    // The one file stays in the save folder, hidden, locked and swept like every working file;
    // the working folder went with everything in it.
    const std::set<std::string> names = m_save.names();
    ASSERT_EQ(names.size(), 1u) << c.what;
    EXPECT_TRUE(is_hidden_working_file(*names.begin())) << *names.begin();
    EXPECT_EQ(outcome.file->name(), *names.begin());
    EXPECT_TRUE(outcome.file->stands());
    EXPECT_EQ(outcome.file->path(), (m_save / *names.begin()).string());
    struct stat info {};
    ASSERT_EQ(::fstat(outcome.file->descriptor(), &info), 0);
    EXPECT_EQ(outcome.file->written(), info.st_size);
    EXPECT_GT(info.st_size, 20000) << c.what;
    remove_leftover_working_files(m_save_folder);
    EXPECT_EQ(m_save.names(), names) << c.what << ": a held file was swept";

    const test::TProbe probe = test::probe(outcome.file->path());
    EXPECT_EQ(probe.video_codec, "h264") << c.what;
    EXPECT_EQ(probe.audio_codec, "aac") << c.what;
    EXPECT_NEAR(probe.duration, 4.0, 0.5) << c.what;

    // The gauge rose with the fragments to the whole.
    const std::vector<int>& shown = gauge.view.positions;
    ASSERT_GE(shown.size(), 3u) << c.what;
    EXPECT_EQ(shown.back(), 100) << c.what;
    EXPECT_LT(shown.front(), 50) << c.what;
    EXPECT_TRUE(std::any_of(shown.begin(), shown.end(), [](int p) { return p > 0 && p < 100; }))
        << c.what;
    // It ends at the whole: "  N of N".
    const std::string& last = gauge.view.texts.back();
    const std::size_t of = last.find(" of ");
    ASSERT_NE(of, std::string::npos) << last;
    EXPECT_EQ(last.substr(0, of), "  " + last.substr(of + 4)) << last;

    outcome.file->remove();
    EXPECT_TRUE(m_save.names().empty()) << c.what;
  }
}

TEST_F(YtdlpFetch, ItFetchesThroughTheProxyOfTheSettings) {
  // The link's own address is a closed port: only the proxy, which serves the manifest and its
  // fragments for any address, can answer it.
  TManifestSite proxy;
  TGauge gauge;
  const TYtdlpFetchOutcome outcome =
      fetch("http://127.0.0.1:1/hls/list.m3u8", "0", gauge.progress, nullptr,
            std::chrono::seconds(120), {true, "127.0.0.1", std::to_string(proxy.port()), "", ""});
  ASSERT_EQ(outcome.end, TYtdlpFetchOutcome::TEnd::fetched) << outcome.message;
  EXPECT_TRUE(proxy.asked_for("/hls/seg3.ts"));
  EXPECT_EQ(test::probe(outcome.file->path()).video_codec, "h264");
  outcome.file->remove();
  EXPECT_TRUE(m_save.names().empty());
}

TEST_F(YtdlpFetch, TheMergerNamedJoinsVideoAndSoundAndWithoutOneItIsSaid) {
  // The system's FFmpeg under another name, in a folder without ffprobe: yt-dlp joins with the
  // program named, not with one it finds.
  const TTempFolder tools;
  std::filesystem::create_symlink("/usr/bin/ffmpeg", tools / "joiner");
  struct TCase {
    std::string merger;
    bool joined;
  };
  const TCase cases[] = {{(tools / "joiner").string(), true},
                         {(tools / "missing").string(), false}};
  for (const TCase& c : cases) {
    TManifestSite site;
    TGauge gauge;
    const TYtdlpFetchOutcome outcome = fetch(site.url("/dash/clip.mpd"), "0+1", gauge.progress,
                                             nullptr, std::chrono::seconds(120), {}, c.merger);
    if (c.joined) {
      ASSERT_EQ(outcome.end, TYtdlpFetchOutcome::TEnd::fetched) << c.merger << outcome.message;
      const test::TProbe probe = test::probe(outcome.file->path());
      EXPECT_EQ(probe.video_codec, "h264");
      EXPECT_EQ(probe.audio_codec, "aac");
      outcome.file->remove();
    } else {
      EXPECT_EQ(outcome.end, TYtdlpFetchOutcome::TEnd::failed) << c.merger;
      EXPECT_EQ(outcome.message,
                "yt-dlp could not join the video and its sound; it needs FFmpeg for that");
    }
    EXPECT_TRUE(m_save.names().empty()) << c.merger;
  }
}

TEST_F(YtdlpFetch, StopMidFetchEndsYtdlpAndAllItStartedAndLeavesNothing) {
  struct TCase {
    const char* what;
    const char* link;
    const char* formats;
    const char* held;  // the fragment held at the gate
  };
  const TCase cases[] = {
      {"HLS", "/hls/list.m3u8", "0", "/hls/seg2.ts"},
      {"DASH, in the sound", "/dash/clip.mpd", "0+1", "/dash/chunk-1-2.m4s"},
  };
  for (const TCase& c : cases) {
    TManifestSite site(c.held);
    TGauge gauge;
    TStopSignal stop;
    std::vector<pid_t> started;
    // Stop is pressed while yt-dlp waits for the held fragment, as a user presses it mid-fetch.
    QTimer poll;
    int polls = 0;
    QObject::connect(&poll, &QTimer::timeout, [&] {
      if (site.gate().reached()) {
        // Once: the run goes on handling events while it waits for yt-dlp's end.
        poll.stop();
        started = test::children_of(::getpid());
        stop.raise();
      } else if (++polls > 6000) {
        stop.raise();
      }
    });
    poll.start(5);
    const TYtdlpFetchOutcome outcome = fetch(site.url(c.link), c.formats, gauge.progress, &stop);
    poll.stop();
    ASSERT_TRUE(site.gate().reached()) << c.what << ": the fetch never came to the gate";
    EXPECT_EQ(outcome.end, TYtdlpFetchOutcome::TEnd::stopped) << c.what << ": " << outcome.message;
    EXPECT_EQ(outcome.message, "") << c.what;
    EXPECT_FALSE(outcome.file) << c.what;
    // Killed at once, with its whole group: nothing of it lives on to write.
    ASSERT_EQ(started.size(), 1u) << c.what;
    EXPECT_FALSE(test::alive(started.front())) << c.what;
    EXPECT_TRUE(test::group_members(started.front()).empty()) << c.what;
    EXPECT_TRUE(m_save.names().empty()) << c.what;
    // The gauge had moved with the fragments before the held one.
    EXPECT_FALSE(gauge.view.positions.empty()) << c.what;
  }

  // Raised before the start, it starts nothing and makes nothing.
  TManifestSite site;
  TGauge gauge;
  TStopSignal raised;
  raised.raise();
  EXPECT_EQ(fetch(site.url("/hls/list.m3u8"), "0", gauge.progress, &raised).end,
            TYtdlpFetchOutcome::TEnd::stopped);
  EXPECT_FALSE(site.asked_for("/hls/list.m3u8"));
  EXPECT_TRUE(m_save.names().empty());
}

TEST_F(YtdlpFetch, AFetchWithoutASignOfLifeEndsAtTheStallLimit) {
  // The fragment never comes: yt-dlp waits in silence. The limit stays below yt-dlp's own
  // timeout of a silent socket (20 s), whose retries it would report as signs of life. On a busy
  // machine Python's start alone can outlast it: that silence ends the run the same way.
  TManifestSite site("/hls/seg1.ts");
  TGauge gauge;
  const TYtdlpFetchOutcome outcome =
      fetch(site.url("/hls/list.m3u8"), "0", gauge.progress, nullptr, std::chrono::seconds(2));
  EXPECT_EQ(outcome.end, TYtdlpFetchOutcome::TEnd::failed);
  EXPECT_TRUE(outcome.message.starts_with("yt-dlp made no progress for 2 s")) << outcome.message;
  EXPECT_FALSE(outcome.file);
  EXPECT_TRUE(test::children_of(::getpid()).empty());
  EXPECT_TRUE(m_save.names().empty());
}

TEST_F(YtdlpFetch, AManifestThatCannotBeFetchedFailsWithItsErrorLine) {
  struct TCase {
    const char* what;
    std::string playlist;
    const char* message;
  };
  const std::string head =
      "#EXTM3U\n#EXT-X-VERSION:3\n#EXT-X-TARGETDURATION:1\n#EXT-X-MEDIA-SEQUENCE:0\n";
  const TCase cases[] = {
      {"no fragment there", head + "#EXTINF:1.0,\nmissing0.ts\n#EXT-X-ENDLIST\n",
       "yt-dlp: ERROR: fragment 1 not found, unable to continue"},
      // A video with a hole is no video fetched.
      {"one fragment missing",
       head + "#EXTINF:1.0,\n/hls/seg0.ts\n#EXTINF:1.0,\nmissing1.ts\n#EXT-X-ENDLIST\n",
       "yt-dlp: ERROR: fragment 2 not found, unable to continue"},
  };
  for (const TCase& c : cases) {
    TScriptServer site([&c](const TRequest& request, TConnection& connection) {
      if (request.path() == "/bad.m3u8")
        connection.reply("200 OK", c.playlist, {"Content-Type: application/vnd.apple.mpegurl"});
      else if (const std::string* body = manifests().file(request.path()))
        connection.reply("200 OK", *body, {"Content-Type: video/mp2t"});
      else
        connection.reply("404 Not Found", "");
    });
    TGauge gauge;
    const TYtdlpFetchOutcome outcome = fetch(site.url("/bad.m3u8"), "0", gauge.progress);
    EXPECT_EQ(outcome.end, TYtdlpFetchOutcome::TEnd::failed) << c.what;
    EXPECT_TRUE(outcome.message.starts_with(c.message)) << c.what << ": " << outcome.message;
    EXPECT_FALSE(outcome.file) << c.what;
    EXPECT_TRUE(m_save.names().empty()) << c.what;
  }

  // A format that the manifest does not have.
  TManifestSite site;
  TGauge gauge;
  const TYtdlpFetchOutcome outcome = fetch(site.url("/hls/list.m3u8"), "7", gauge.progress);
  EXPECT_EQ(outcome.end, TYtdlpFetchOutcome::TEnd::failed);
  EXPECT_TRUE(outcome.message.starts_with("yt-dlp: ERROR: [generic] list: Requested format is not"))
      << outcome.message;
  EXPECT_TRUE(m_save.names().empty());
}

// ---- Runs that fetch nothing, from a stand-in for yt-dlp ----

// A day on which the stand-in's version (2023.03.04) was new, and one long after.
const QDate fresh_day(2023, 3, 10);
const QDate late_day(2026, 12, 1);

using test::TStandIns;

class YtdlpFetchStandIn : public ::testing::Test {
 protected:
  TYtdlpFetchOutcome fetch(const std::string& program, QDate today, TStopSignal* stop = nullptr,
                           const std::string& formats = "0") {
    return fetch_with_ytdlp({.program = program,
                             .link = "http://127.0.0.1:1/list.m3u8",
                             .formats = formats,
                             .proxy = {},
                             .save_folder = m_save_folder,
                             .progress = m_gauge.progress,
                             .stop = stop,
                             .today = today});
  }
  TStandIns m_stand_ins;
  TTempFolder m_save;
  const TSaveFolder m_save_folder{m_save.str()};
  TGauge m_gauge;
};

TEST_F(YtdlpFetchStandIn, RunsThatFetchNoVideoEndWithAClearMessageAndLeaveNothing) {
  struct TCase {
    const char* mode;
    const char* message;
    bool yt_dlp_failed;  // an old yt-dlp is then told to update
  };
  const TCase cases[] = {
      {"crash", "yt-dlp crashed: Traceback (most recent call last):", true},
      {"error", "yt-dlp: ERROR: [generic] Unable to download webpage: HTTP Error 404: Not Found",
       true},
      {"silent_failure", "yt-dlp ended with exit code 2", true},
      {"single", "yt-dlp ended without fetching the video", false},
      {"unjoined", "yt-dlp could not join the video and its sound; it needs FFmpeg for that",
       false},
      // A link of the file's name is never taken, nor what it points to touched.
      {"link_out", "could not be taken", false},
  };
  for (const TCase& c : cases) {
    for (const QDate today : {fresh_day, late_day}) {
      const TYtdlpFetchOutcome outcome = fetch(m_stand_ins.program(c.mode), today);
      EXPECT_EQ(outcome.end, TYtdlpFetchOutcome::TEnd::failed) << c.mode;
      EXPECT_NE(outcome.message.find(c.message), std::string::npos)
          << c.mode << ": " << outcome.message;
      const bool told =
          outcome.message.find("yt-dlp 2023.03.04 is older than 90 days") != std::string::npos;
      EXPECT_EQ(told, c.yt_dlp_failed && today == late_day) << c.mode << ": " << outcome.message;
      EXPECT_FALSE(outcome.file) << c.mode;
      EXPECT_TRUE(m_save.names().empty()) << c.mode;
      // It ran in its own hidden working folder in the save folder.
      const std::vector<std::string> cwd = m_stand_ins.seen(c.mode, "cwd:");
      ASSERT_EQ(cwd.size(), 1u) << c.mode;
      const std::string folder = std::filesystem::path(cwd.front()).filename().string();
      EXPECT_EQ(std::filesystem::path(cwd.front()).parent_path(),
                std::filesystem::canonical(m_save.path()))
          << cwd.front();
      EXPECT_TRUE(folder.size() == 14 && folder.front() == '.' && folder.ends_with("_qrtx.d"))
          << folder;
    }
  }
  EXPECT_TRUE(std::filesystem::exists(m_stand_ins.folder() / "link_out.seen"));

  EXPECT_EQ(fetch("", fresh_day).message, "yt-dlp was not found");
  EXPECT_EQ(fetch(m_stand_ins.program("single"), fresh_day, nullptr, "").message,
            "yt-dlp was given no format to fetch");
  const TYtdlpFetchOutcome gone = fetch((m_save / "missing").string(), fresh_day);
  EXPECT_TRUE(gone.message.starts_with("yt-dlp could not be started: ")) << gone.message;
  EXPECT_TRUE(m_save.names().empty());
}

// A video larger than the folder can hold ends the fetch at once, not when the disk is full.
TEST_F(YtdlpFetchStandIn, AVideoTheFolderCannotHoldEndsTheFetchAtOnce) {
  const TYtdlpFetchOutcome outcome = fetch(m_stand_ins.program("fills"), fresh_day);
  EXPECT_EQ(outcome.end, TYtdlpFetchOutcome::TEnd::failed);
  EXPECT_NE(outcome.message.find("video is "), std::string::npos) << outcome.message;
  EXPECT_NE(outcome.message.find(", but the save folder"), std::string::npos) << outcome.message;
  EXPECT_FALSE(outcome.file);
  EXPECT_TRUE(m_save.names().empty());
  // The program was ended, not left to fill the disk.
  const std::vector<std::string> pid = m_stand_ins.seen("fills", "pid:");
  ASSERT_EQ(pid.size(), 1u);
  EXPECT_NE(::kill(std::stoi(pid.front()), 0), 0);
}

TEST_F(YtdlpFetchStandIn, StopEndsTheProgramAndTheChildItStarted) {
  TStopSignal stop;
  QTimer poll;
  int polls = 0;
  QObject::connect(&poll, &QTimer::timeout, [&] {
    if (!m_stand_ins.seen("hang", "child:").empty() || ++polls > 6000) stop.raise();
  });
  poll.start(5);
  const TYtdlpFetchOutcome outcome = fetch(m_stand_ins.program("hang"), fresh_day, &stop);
  poll.stop();
  EXPECT_EQ(outcome.end, TYtdlpFetchOutcome::TEnd::stopped) << outcome.message;
  const std::vector<std::string> pid = m_stand_ins.seen("hang", "pid:");
  const std::vector<std::string> child = m_stand_ins.seen("hang", "child:");
  ASSERT_EQ(pid.size(), 1u);
  ASSERT_EQ(child.size(), 1u) << "the stand-in never started its child";
  EXPECT_FALSE(test::alive(std::stoi(pid.front())));
  EXPECT_TRUE(test::wait_until([&] { return !test::alive(std::stoi(child.front())); },
                               std::chrono::seconds(10)));
  EXPECT_TRUE(m_save.names().empty());
}

// ---- A killed job's working folder ----

TEST(YtdlpFetchSweep, AKilledJobsWorkingFolderIsSweptAndNothingElse) {
  TTempFolder save;
  TTempFolder outside;
  test::write_file(outside / "precious", "keep me");
  const TSaveFolder save_folder(save.str());

  // A job in another process makes its working folder, writes fragments into it, and is killed.
  int pipe_ends[2];
  ASSERT_EQ(::pipe(pipe_ends), 0);
  const pid_t job = ::fork();
  ASSERT_GE(job, 0);
  if (job == 0) {
    ::close(pipe_ends[0]);
    TWorkingFolder work(save_folder);
    const int sub = ::mkdirat(work.descriptor(), "sub", 0700);
    const int part = ::openat(work.descriptor(), "media.mp4.part", O_CREAT | O_WRONLY, 0600);
    const int fragment =
        ::openat(work.descriptor(), "media.mp4.part-Frag3", O_CREAT | O_WRONLY, 0600);
    const int deep = ::openat(work.descriptor(), "sub/deep", O_CREAT | O_WRONLY, 0600);
    const int link = ::symlinkat((outside / "precious").c_str(), work.descriptor(), "link");
    const std::string said = work.name() + "\n";
    if (sub != 0 || part < 0 || fragment < 0 || deep < 0 || link != 0 ||
        ::write(pipe_ends[1], said.data(), said.size()) != static_cast<ssize_t>(said.size()))
      ::_exit(1);
    ::pause();
    ::_exit(0);
  }
  ::close(pipe_ends[1]);
  std::string leftover;
  char c = 0;
  while (::read(pipe_ends[0], &c, 1) == 1 && c != '\n') leftover += c;
  ::close(pipe_ends[0]);
  ASSERT_EQ(leftover.size(), 14u) << "the job made no working folder";
  EXPECT_EQ(leftover.front(), '.');
  EXPECT_TRUE(leftover.ends_with("_qrtx.d"));
  struct stat info {};
  ASSERT_EQ(::stat((save / leftover).c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0700u);

  // Held while the job runs.
  remove_leftover_working_files(save_folder);
  EXPECT_TRUE(std::filesystem::exists(save / leftover / "media.mp4.part"));
  ::kill(job, SIGKILL);
  int status = 0;
  ASSERT_EQ(::waitpid(job, &status, 0), job);

  // A running job's folder here, a link of the pattern's name to a folder outside, and folders of
  // other names stay.
  const TWorkingFolder held(save_folder);
  test::write_file(save / held.name() / "media.mp4.part", "x");
  const std::string linked = "." + std::string("AbC1Z9") + "_qrtx.d";
  std::filesystem::create_directory_symlink(outside.path(), save / linked);
  std::filesystem::create_directory(save / "AbC1Z9_qrtx.d");  // without the dot: the user's
  std::filesystem::create_directory(save / ".AbC1Z9_qrtx.dd");
  test::write_file(save / "AbC1Z9_qrtx.d" / "mine", "y");

  remove_leftover_working_files(save_folder);
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(save / leftover)));
  EXPECT_EQ(test::read_file(outside / "precious"), "keep me");
  EXPECT_EQ(outside.names(), (std::set<std::string>{"precious"}));
  EXPECT_EQ(test::read_file(save / held.name() / "media.mp4.part"), "x");
  EXPECT_TRUE(std::filesystem::is_symlink(save / linked));
  EXPECT_EQ(test::read_file(save / "AbC1Z9_qrtx.d" / "mine"), "y");
  EXPECT_TRUE(std::filesystem::is_directory(save / ".AbC1Z9_qrtx.dd"));
  EXPECT_EQ(save.names(),
            (std::set<std::string>{held.name(), linked, "AbC1Z9_qrtx.d", ".AbC1Z9_qrtx.dd"}));
}

TEST(YtdlpFetchSweep, AWorkingFolderGoesWithAllInItWhenItsJobEnds) {
  TTempFolder save;
  TTempFolder outside;
  test::write_file(outside / "precious", "keep me");
  const TSaveFolder save_folder(save.str());
  {
    const TWorkingFolder work(save_folder);
    const std::filesystem::path in = save / work.name();
    std::filesystem::create_directories(in / "a" / "b");
    test::write_file(in / "a" / "b" / "c", "z");
    test::write_file(in / "media.mp4.part", "z");
    std::filesystem::create_directory_symlink(outside.path(), in / "a" / "out");
    std::filesystem::create_symlink(outside / "precious", in / "file_link");
  }
  EXPECT_TRUE(save.names().empty());
  EXPECT_EQ(test::read_file(outside / "precious"), "keep me");
  EXPECT_EQ(outside.names(), (std::set<std::string>{"precious"}));
}

}  // namespace
}  // namespace clipwell
