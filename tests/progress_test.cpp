#include "download/progress.h"
#include "download/transfer_rate.h"

#include <gtest/gtest.h>

#include "http/http_client.h"
#include "script_server.h"
#include "text/text.h"

namespace clipwell {
namespace {

TEST(Progress, FormatsSizesInBytesKilobytesAndMegabytes) {
  const std::pair<std::int64_t, const char*> cases[] = {{0, "0 b"},
                                                        {1023, "1023 b"},
                                                        {1024, "1 Kb"},
                                                        {1535, "1 Kb"},
                                                        {1536, "2 Kb"},
                                                        {999999, "977 Kb"},
                                                        {1000000, "1.00 Mb"},
                                                        {1048576, "1.05 Mb"},
                                                        {1500000, "1.50 Mb"},
                                                        {12000000, "12.00 Mb"},
                                                        {5368709120, "5368.71 Mb"}};
  for (const auto& [count, text] : cases) EXPECT_EQ(format_size(count), text) << count;
}

TEST(Progress, RoundsThePercentageHalfToEven) {
  struct TCase {
    std::int64_t count, total;
    int percent;
  };
  const TCase cases[] = {{0, 100, 0},     {1, 200, 0},    {3, 200, 2}, {5, 200, 2},
                         {7, 200, 4},     {1, 3, 33},     {2, 3, 67},  {1500000, 1500000, 100},
                         {125, 1000, 12}, {135, 1000, 14}};
  for (const TCase& c : cases)
    EXPECT_EQ(progress_percent(c.count, c.total), c.percent) << c.count << "/" << c.total;
}

// Records what the status bar would show.
struct TRecordingView : TProgressView {
  std::vector<std::pair<int, std::string>> shown;
  void show_progress(int position, const std::string& text) override {
    shown.emplace_back(position, text);
  }
};

// A clock that moves only when the test moves it.
struct TDrivenClock {
  std::chrono::steady_clock::time_point now{std::chrono::hours(1)};
  TTransferProgress::TClock reader() {
    return [this] { return now; };
  }
};

TEST(Progress, ShowsTheFirstEventAndTheLastCountButNotEveryBlock) {
  TRecordingView view;
  TDrivenClock clock;
  TTransferProgress progress(view, clock.reader());
  progress.on_work_begin(1500000);
  // 92 blocks, one every 2 ms: a frame passes every eighth block or so.
  for (std::int64_t count = 16384; count < 1500000; count += 16384) {
    progress.on_work(count);
    clock.now += std::chrono::milliseconds(2);
  }
  progress.on_work(1500000);
  progress.finish();
  EXPECT_EQ(view.shown.size(), 13u);  // the first block, one a frame, and the last count
  EXPECT_EQ(view.shown.front(), std::make_pair(1, std::string("  16 Kb of 1.50 Mb")));
  EXPECT_EQ(view.shown.back(), std::make_pair(100, std::string("  1.50 Mb of 1.50 Mb")));
}

TEST(Progress, UpdatesAgainOnceAFrameHasPassed) {
  TRecordingView view;
  TDrivenClock clock;
  TTransferProgress progress(view, clock.reader());
  progress.on_work_begin(1000);
  progress.on_work(100);
  clock.now += TTransferProgress::display_interval - std::chrono::milliseconds(1);
  progress.on_work(200);
  EXPECT_EQ(view.shown.size(), 1u);  // still within the first frame
  clock.now += std::chrono::milliseconds(1);
  progress.on_work(300);
  EXPECT_EQ(view.shown.size(), 2u);
  EXPECT_EQ(view.shown.back().first, 30);
  progress.finish();  // nothing new since the last frame
  EXPECT_EQ(view.shown.size(), 2u);
  // A new body's first block is shown at once, whatever the clock says.
  progress.on_work_begin(1000);
  progress.on_work(500);
  EXPECT_EQ(view.shown.size(), 3u);
  EXPECT_EQ(view.shown.back().first, 50);
}

TEST(Progress, WithoutAnAnnouncedSizeTheDisplayStaysAsItWas) {
  TRecordingView view;
  TTransferProgress progress(view);
  progress.on_work_begin(0);
  progress.on_work(5000);
  progress.finish();
  EXPECT_TRUE(view.shown.empty());
}

// The speed and the time left, on a clock the test drives: bytes arrive in blocks every few
// milliseconds, as a transfer's work events bring them.
struct TRateRun {
  TDrivenClock clock;
  TTransferRate rate{clock.reader()};
  std::int64_t count = 0;
  int changes = 0;
  std::int64_t count_at_change = 0;  // what had arrived when the figures last changed
  // bytes_per_second for the span, in blocks every 5 ms.
  void run(double bytes_per_second, std::chrono::milliseconds span, std::int64_t total) {
    const auto step = std::chrono::milliseconds(5);
    for (auto done = std::chrono::milliseconds(0); done < span; done += step) {
      clock.now += step;
      count += static_cast<std::int64_t>(bytes_per_second * 0.005);
      if (rate.arrived(count, total)) {
        ++changes;
        count_at_change = count;
      }
    }
  }
  double shown() const { return rate.figures() ? rate.figures()->bytes_per_second : -1; }
};

// Two streams of one video, one after the other: the first shows as its expected part of the
// whole, the second goes on from the first's bytes to the exact sum.
TEST(Progress, StreamsFetchedOneAfterTheOtherShareOneGauge) {
  TRecordingView view;
  TDrivenClock clock;
  TTransferProgress progress(view, clock.reader());
  progress.set_stage(0, 0.25);
  progress.on_work_begin(1000);
  progress.on_work(500);
  progress.on_work(1000);  // within the frame: shown by finish
  progress.finish();
  progress.set_stage(1000, 1);
  clock.now += std::chrono::seconds(1);
  progress.on_work_begin(3000);
  progress.on_work(0);
  clock.now += std::chrono::seconds(1);
  progress.on_work(3000);
  const std::vector<std::pair<int, std::string>> expected{{12, "  500 b of 4 Kb"},
                                                          {25, "  1000 b of 4 Kb"},
                                                          {25, "  1000 b of 4 Kb"},
                                                          {100, "  4 Kb of 4 Kb"}};
  EXPECT_EQ(view.shown, expected);
}

TEST(TransferRate, ShowsTheSteadySpeedAndTheTimeLeftAFewTimesASecond) {
  TRateRun run;
  const std::int64_t total = 20000000;
  run.run(1000000, std::chrono::milliseconds(200), total);
  EXPECT_FALSE(run.rate.figures().has_value());  // not a quarter of a second measured yet
  run.run(1000000, std::chrono::milliseconds(9800), total);
  ASSERT_TRUE(run.rate.figures().has_value());
  EXPECT_NEAR(run.shown(), 1000000, 1000);
  // What was left of the 20 MB when the figures last changed, at 1 MB/s, in whole seconds up.
  EXPECT_EQ(run.rate.figures()->left,
            std::chrono::seconds((total - run.count_at_change + 999999) / 1000000));
  EXPECT_GT(run.count_at_change, 9000000);
  // Ten seconds of 5 ms blocks changed the figures at most four times a second; at a steady
  // speed, only as the time left counts down, once a second.
  EXPECT_LE(run.changes, 40);
  EXPECT_GE(run.changes, 9);
}

TEST(TransferRate, ASpeedThatJumpsAboutShowsAsItsMean) {
  TRateRun run;
  // Quarter seconds at 1.9 MB/s and at 0.1 MB/s by turns: the instant speed jumps between them.
  for (int quarter = 0; quarter < 40; ++quarter)
    run.run(quarter % 2 == 0 ? 1900000 : 100000, std::chrono::milliseconds(250), 0);
  for (int quarter = 0; quarter < 8; ++quarter) {
    run.run(quarter % 2 == 0 ? 1900000 : 100000, std::chrono::milliseconds(250), 0);
    EXPECT_NEAR(run.shown(), 1000000, 100000) << quarter;
  }
  // No size announced: a speed, but no time left.
  EXPECT_FALSE(run.rate.figures()->left.has_value());
}

TEST(TransferRate, FollowsAChangeOfSpeedOverAFewSeconds) {
  TRateRun run;
  run.run(1000000, std::chrono::seconds(10), 0);
  run.run(100000, std::chrono::milliseconds(252), 0);
  // One quarter second of a tenth of the speed moves the figure by little...
  EXPECT_GT(run.shown(), 850000);
  run.run(100000, std::chrono::seconds(20), 0);
  // ...but after a few seconds it shows the new speed.
  EXPECT_NEAR(run.shown(), 100000, 5000);
}

TEST(TransferRate, BytesThatWereThereBeforeABodyBeganAreNoSpeed) {
  TRateRun run;
  // A download kept from before: its first count is 50 MB.
  run.rate.restart();
  run.count = 50000000;
  run.run(400000, std::chrono::seconds(2), 60000000);
  EXPECT_NEAR(run.shown(), 400000, 1000);
  // After a break the same bytes come again from a new body: the count falls back, and the
  // speed goes on from there.
  run.rate.restart();
  run.count -= 65536;
  run.run(400000, std::chrono::seconds(2), 60000000);
  EXPECT_NEAR(run.shown(), 400000, 1000);
  EXPECT_EQ(run.rate.figures()->left,
            std::chrono::seconds((60000000 - run.count_at_change + 399999) / 400000));
}

TEST(TransferRate, WritesTheSpeedInTheSizesUnitsAndTheTimeLeftInWholeUnits) {
  const std::pair<double, const char*> rates[] = {
      {0, "0 b/s"}, {800.4, "800 b/s"}, {524288, "512 Kb/s"}, {1210000, "1.21 Mb/s"}};
  for (const auto& [rate, text] : rates) EXPECT_EQ(rate_text(rate), text) << rate;
  const std::pair<long, const char*> lefts[] = {
      {0, "0 s left"},          {59, "59 s left"},          {60, "1 min 0 s left"},
      {125, "2 min 5 s left"},  {3599, "59 min 59 s left"}, {3600, "1 h 0 min left"},
      {4830, "1 h 20 min left"}};
  for (const auto& [left, text] : lefts)
    EXPECT_EQ(time_left_text(std::chrono::seconds(left)), text) << left;
}

// The display shows the figures beside the progress, with or without an announced size.
struct TFiguresView : TRecordingView {
  std::vector<TTransferFigures> figures;
  void show_figures(const TTransferFigures& shown) override { figures.push_back(shown); }
};

TEST(Progress, ShowsTheSpeedAndTheTimeLeftBesideTheProgress) {
  for (const std::int64_t total : {std::int64_t{3000000}, std::int64_t{0}}) {
    TFiguresView view;
    TDrivenClock clock;
    TTransferProgress progress(view, clock.reader());
    progress.on_work_begin(total);
    std::int64_t count = 0;
    // A second at 500 KB/s in 2500-byte blocks: the figures last change at its end, when
    // 502500 bytes have arrived.
    for (int block = 0; block < 201; ++block) {
      clock.now += std::chrono::milliseconds(5);
      progress.on_work(count += 2500);
    }
    progress.finish();
    ASSERT_FALSE(view.figures.empty()) << total;
    EXPECT_NEAR(view.figures.back().bytes_per_second, 500000, 1000) << total;
    if (total > 0)
      EXPECT_EQ(view.figures.back().left, std::chrono::seconds(5));  // 2.4975 MB at 500 KB/s
    else
      EXPECT_FALSE(view.figures.back().left.has_value());
  }
}

TEST(Progress, StopCutsTheTransferAtOnce) {
  const std::string body(2 * 1024 * 1024, 'v');
  test::TScriptServer server(
      [&](const test::TRequest&, test::TConnection& c) { c.reply("200 OK", body); });
  TRecordingView view;
  TTransferProgress progress(view);
  TStopSignal stop;
  THttpClient client;
  client.set_stop(&stop);
  THttpClient::TEvents watched;
  watched.begin = [&](TRequest&, std::int64_t expected) { progress.on_work_begin(expected); };
  int events = 0;
  // Stop comes with the third block, and no block is taken after it.
  watched.work = [&](TRequest&, std::int64_t count) {
    progress.on_work(count);
    if (++events == 3) stop.raise();
  };
  std::string written;
  client.get(
      server.url("/"), [&](std::string_view block) { written += block; }, watched);
  progress.finish();
  EXPECT_EQ(events, 3);
  EXPECT_GT(written.size(), 0u);
  EXPECT_LT(written.size(), body.size());
  EXPECT_EQ(view.shown.back().second,
            "  " + format_size(static_cast<std::int64_t>(written.size())) + " of 2.10 Mb");
}

}  // namespace
}  // namespace clipwell
