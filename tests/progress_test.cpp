#include "download/progress.h"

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

TEST(Progress, StopCutsTheTransferAtOnce) {
  const std::string body(2 * 1024 * 1024, 'v');
  test::TScriptServer server(
      [&](const test::TRequest&, test::TConnection& c) { c.reply("200 OK", body); });
  TRecordingView view;
  TTransferProgress progress(view);
  TStopSignal stop;
  THttpClient client;
  client.set_stop(&stop);
  client.on_begin = [&](THttpClient&, std::int64_t expected) { progress.on_work_begin(expected); };
  int events = 0;
  // Stop comes with the third block, and no block is taken after it.
  client.on_work = [&](THttpClient&, std::int64_t count) {
    progress.on_work(count);
    if (++events == 3) stop.raise();
  };
  std::string written;
  client.get(server.url("/"), [&](std::string_view block) { written += block; });
  progress.finish();
  EXPECT_EQ(events, 3);
  EXPECT_GT(written.size(), 0u);
  EXPECT_LT(written.size(), body.size());
  EXPECT_EQ(view.shown.back().second,
            "  " + format_size(static_cast<std::int64_t>(written.size())) + " of 2.10 Mb");
}

}  // namespace
}  // namespace clipwell
