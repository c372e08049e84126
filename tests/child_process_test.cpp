// The children clipwell runs, yt-dlp and the converter, through the one runner: a child that
// cannot die (asleep in a file system that does not answer) never holds up the window, and
// yt-dlp's whole answer is its answer though it lingers.
#include "process/child_run.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QEventLoop>
#include <QTimer>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "convert/converter_run.h"
#include "process.h"
#include "resolve/ytdlp.h"
#include "resolve/ytdlp_fetch.h"
#include "silent_fuse.h"
#include "temp_folder.h"
#include "ytdlp_stand_ins.h"

namespace clipwell {
namespace {

using test::TStandIns;
using test::TTempFolder;

// A day on which the stand-in's version (2023.03.04) was new, and one long after.
const QDate fresh_day(2023, 3, 10);
const QDate late_day(2026, 12, 1);

// The children of this process, those that have ended and wait to be reaped included.
std::vector<pid_t> children_even_unreaped() {
  const pid_t self = ::getpid();
  return test::processes_where([self](pid_t parent, pid_t) { return parent == self; }, true);
}

// A thread of the process sleeps where even a kill waits.
bool asleep_for_good(pid_t pid) {
  std::error_code error;
  const std::filesystem::path tasks = "/proc/" + std::to_string(pid) + "/task";
  for (const auto& task : std::filesystem::directory_iterator(tasks, error)) {
    std::ifstream stat(task.path() / "stat");
    std::string line;
    std::getline(stat, line);
    const std::size_t close = line.rfind(')');
    if (close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'D')
      return true;
  }
  return false;
}

// Handles events until the condition holds, at most the bound; true when it held.
bool events_until(const std::function<bool()>& condition, std::chrono::milliseconds bound) {
  const auto until = std::chrono::steady_clock::now() + bound;
  while (!condition()) {
    if (std::chrono::steady_clock::now() >= until) return false;
    QEventLoop loop;
    QTimer::singleShot(20, &loop, &QEventLoop::quit);
    loop.exec();
  }
  return true;
}

// The pid that the stand-in noted, or 0.
pid_t stand_in_pid(const TStandIns& stand_ins, const std::string& mode) {
  const std::vector<std::string> pid = stand_ins.seen(mode, "pid:");
  return pid.size() == 1 ? std::stoi(pid.front()) : 0;
}

// ---- The runner itself ----

TEST(ChildRun, TheLastLineAndTheLastMarkedLineOfTheErrorOutput) {
  const struct {
    std::vector<std::string> pieces;
    std::string line;
    std::string marked;
  } cases[] = {
      {{"WARNING: a\nERROR: first\n", "ERROR: second\r", "words after it\n\n"},
       "words after it",
       "ERROR: second"},
      {{"WARNING: a\n", "ERROR: still being wri", "tten"},
       "ERROR: still being written",
       "ERROR: still being written"},
      {{"  ERROR: trimmed first\n"}, "ERROR: trimmed first", "ERROR: trimmed first"},
      {{"no error of its own\nERR", "OR: in two pieces\n"},
       "ERROR: in two pieces",
       "ERROR: in two pieces"},
      {{"nothing marked\n"}, "nothing marked", ""},
  };
  for (const auto& c : cases) {
    TLastLine last("ERROR:");
    for (const std::string& piece : c.pieces) last.add(piece);
    EXPECT_EQ(last.line(), c.line) << ::testing::PrintToString(c.pieces);
    EXPECT_EQ(last.marked(), c.marked) << ::testing::PrintToString(c.pieces);
  }
  TLastLine unmarked;
  unmarked.add("ERROR: no mark was asked for\n");
  EXPECT_EQ(unmarked.marked(), "");
}

TEST(ChildRun, LinesOfOutputComeWholeAndOneTooLongNotAtAll) {
  // The long line's end ("tail") is no line of its own either.
  TChildRun run({.program = "sh",
                 .arguments = {"-c",
                               "printf 'one\\r\\n'; printf '%05000d' 0; printf ' tail\\n';"
                               "printf 'last\\nunfinished'"}});
  std::vector<std::string> lines;
  run.on_output_line([&](std::string_view line) { lines.emplace_back(line); }, 4096);
  const TChildRun::TResult result = run.run({});
  EXPECT_EQ(result.end, TChildRun::TEnd::exited);
  EXPECT_EQ(result.exit_code, 0);
  EXPECT_EQ(lines, (std::vector<std::string>{"one", "last"}));
  EXPECT_FALSE(result.left_running);
}

// ---- A child that cannot die ----

// One road that runs a child, and what the test learns of it.
struct TRoad {
  TStandIns stand_ins;
  std::string program;  // the stand-in's
  std::filesystem::path place;
  TStopSignal stop;
  pid_t child = 0;
};

struct TStuckCase {
  const char* what;
  bool stop;  // Stop is raised once it waits; else the stand-in is told to go on
  std::function<std::string(TRoad&)> run;  // "stopped", or the road's message
  std::string said;                        // a part of that
};

class TQuietView : public TProgressView {
 public:
  void show_progress(int, const std::string&) override {}
};

std::string left_note() {
  return ". yt-dlp did not end when it was stopped; it will end once the file system it waits for "
         "answers";
}

std::string ask_road(TRoad& road, std::size_t answer_limit) {
  TYtdlpRequest request;
  request.program = road.program;
  request.link = (road.place / "answer").string();
  request.stop = &road.stop;
  request.time_limit = std::chrono::minutes(10);
  request.answer_limit = answer_limit;
  // Long after its release: the failure would ask its version, on the same file system.
  request.today = late_day;
  const TYtdlpResult result = ask_ytdlp(request);
  return result.outcome == TYtdlpResult::TOutcome::stopped ? "stopped" : result.message;
}

std::string fetch_road(TRoad& road) {
  const TTempFolder save;
  const TSaveFolder save_folder(save.str());
  TQuietView view;
  TTransferProgress progress(view);
  const TYtdlpFetchOutcome outcome = fetch_with_ytdlp({.program = road.program,
                                                       .link = (road.place / "answer").string(),
                                                       .formats = "0",
                                                       .proxy = {},
                                                       .save_folder = save_folder,
                                                       .progress = progress,
                                                       .stop = &road.stop,
                                                       .today = late_day});
  EXPECT_TRUE(save.names().empty()) << ::testing::PrintToString(save.names());
  return outcome.end == TYtdlpFetchOutcome::TEnd::stopped ? "stopped" : outcome.message;
}

// The converter's run, with a program that reads the file standing in for it.
std::string converter_road(TRoad& road) {
  const TRunResult run = run_and_wait("stat", {(road.place / "answer").string()}, {}, &road.stop);
  EXPECT_TRUE(run.left_running);
  return run.cancelled ? "stopped" : "ended: " + run.error + " " + run.last_line;
}

// Stop, or a limit of the run's, kills the child; one that then sleeps on in a file system
// that does not answer is left to end on its own: the run, and its job, end at once and say so.
// Once the file system answers, the child ends and is reaped.
TEST(ChildRun, AChildThatCannotDieIsLeftToEndOnItsOwnAndTheRunEndsAtOnce) {
  if (const std::string why = test::silent_fuse_unavailable(); !why.empty()) GTEST_SKIP() << why;
  const TStuckCase cases[] = {
      {"asking yt-dlp, stopped", true, [](TRoad& r) { return ask_road(r, 1 << 20); }, "stopped"},
      {"asking yt-dlp, its answer past the bound", false,
       [](TRoad& r) { return ask_road(r, 1 << 20); }, "yt-dlp's answer was larger than 1 MiB"},
      {"fetching with yt-dlp, stopped", true, fetch_road, "stopped"},
      {"fetching with yt-dlp, a video the folder cannot hold", false, fetch_road,
       ", but the save folder"},
      {"the converter, cancelled", true, converter_road, "stopped"},
  };
  for (const TStuckCase& c : cases) {
    SCOPED_TRACE(c.what);
    TRoad road;
    road.program = road.stand_ins.program("stuck");
    const TTempFolder folder;
    road.place = folder / "silent";
    std::filesystem::create_directory(road.place);
    // A bound that a correct run never comes near: the run returns within seconds of the kill.
    test::TSilentFuse fuse(road.place, std::chrono::seconds(120));
    if (!fuse.mounted()) GTEST_SKIP() << fuse.failure();
    // Once its child's request for the file waits in the file system, the road is stopped or
    // the stand-in goes on.
    QTimer gate;
    QObject::connect(&gate, &QTimer::timeout, [&] {
      if (!fuse.looked_up("answer")) return;
      gate.stop();
      const std::vector<pid_t> children = children_even_unreaped();
      ASSERT_EQ(children.size(), 1u);
      road.child = children.front();
      if (c.stop) road.stop.raise();
      if (!c.stop) ::kill(stand_in_pid(road.stand_ins, "stuck"), SIGUSR1);
    });
    gate.start(5);
    const std::string said = c.run(road);
    ASSERT_NE(road.child, 0) << "the child never reached the file system";
    ASSERT_FALSE(fuse.released_by_bound()) << "the run waited until the file system answered";
    EXPECT_NE(said.find(c.said), std::string::npos) << said;
    // Killed for a limit, it says that it did not end.
    if (!c.stop) {
      EXPECT_TRUE(said.ends_with(left_note())) << said;
    }
    EXPECT_EQ(said.find("older than"), std::string::npos) << said;
    EXPECT_TRUE(asleep_for_good(road.child));
    EXPECT_EQ(children_left_running(), 1u);
    // The file system answers: the child ends, and is reaped.
    fuse.release();
    EXPECT_TRUE(events_until(
        [] { return children_left_running() == 0 && children_even_unreaped().empty(); },
        std::chrono::seconds(30)))
        << ::testing::PrintToString(children_even_unreaped());
  }
}

// ---- A whole answer ----

TEST(YtdlpAnswer, AWholeAnswerIsTheAnswerThoughYtdlpLingers) {
  const TStandIns stand_ins;
  TYtdlpRequest request;
  request.program = stand_ins.program("lingers");
  request.link = "http://127.0.0.1:1/p";
  // A bound only: the stand-in answers at once, and never ends on its own.
  request.time_limit = std::chrono::seconds(60);
  request.today = fresh_day;
  const TYtdlpResult result = ask_ytdlp(request);
  ASSERT_EQ(result.outcome, TYtdlpResult::TOutcome::found) << result.message;
  EXPECT_EQ(result.video.id, "clip-7");
  ASSERT_EQ(result.video.streams.size(), 1u);
  EXPECT_EQ(result.video.streams.front().address, "http://127.0.0.1:1/clip.mp4");
  // It was ended, and so was the child it started.
  const pid_t pid = stand_in_pid(stand_ins, "lingers");
  const std::vector<std::string> child = stand_ins.seen("lingers", "child:");
  ASSERT_NE(pid, 0);
  ASSERT_EQ(child.size(), 1u);
  EXPECT_FALSE(test::alive(pid));
  EXPECT_TRUE(test::wait_until([&] { return !test::alive(std::stoi(child.front())); },
                               std::chrono::seconds(10)));
}

}  // namespace
}  // namespace clipwell
