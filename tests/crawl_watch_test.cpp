// The crawl watch on a clock of the test's own: connections with a known pace each, followed in
// steps of 100 ms as the transfer's timer ticks, and which of them the watch had cut when. A cut
// connection asks again for the rest of its part, served at a fresh request's pace.

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "download/transfer/crawl_watch.h"

namespace clipwell {
namespace {

using namespace std::chrono_literals;
using TClock = TCrawlWatch::TClock;

// Bytes a request has delivered after so many milliseconds; whole numbers, so that rates right
// at a bound stay there.
using TPace = std::function<std::int64_t(std::int64_t ms)>;

TPace steady(std::int64_t per_second) {
  return [per_second](std::int64_t ms) { return per_second * ms / 1000; };
}
TPace nothing() {
  return [](std::int64_t) { return std::int64_t{0}; };
}
// Nothing for a while (setting up), then the pace.
TPace after(std::chrono::milliseconds delay, TPace pace) {
  return [delay, pace](std::int64_t ms) {
    return ms < delay.count() ? std::int64_t{0} : pace(ms - delay.count());
  };
}
TPace a_byte_every_5s() {
  return [](std::int64_t ms) { return ms / 5000; };
}
// The hostile server's first range: full pace up to `bytes`, then a byte every 5 s.
TPace crawl_after(std::int64_t per_second, std::int64_t bytes) {
  const std::int64_t reached_ms = (bytes * 1000 + per_second - 1) / per_second;
  return [per_second, bytes, reached_ms](std::int64_t ms) {
    const std::int64_t fast = per_second * ms / 1000;
    return fast < bytes ? fast : bytes + (ms - reached_ms) / 5000;
  };
}

constexpr std::int64_t mb = 1000000;
constexpr std::int64_t mib = 1 << 20;
constexpr std::int64_t huge_part = 1000 * mb;

struct TLine {
  TPace pace;
  std::int64_t part = huge_part;
};

struct TField {
  TCrawlWatch watch{{2s, 8, 4}};
  TClock::time_point now{};
  TPace fresh = steady(4 * mb);  // how a new request is served
  bool ask_again_when_cut = true;
  std::vector<std::string> log;  // "cut 2 at 2200 ms", "done 2 at 2300 ms"

  struct TLink {
    int id;
    TPace pace;
    std::int64_t part;
    TClock::time_point began;
    std::int64_t delivered = 0;
    bool running = true;
  };
  std::vector<TLink> links;

  void open(int id, const TLine& line) {
    links.push_back({id, line.pace, line.part, now});
    watch.started(id, now, 0);
  }
  // The connection's request is over; it begins another.
  void ask_again(int id, const TPace& pace, std::int64_t part) {
    TLink& link =
        *std::find_if(links.begin(), links.end(), [id](const TLink& one) { return one.id == id; });
    link = {id, pace, part, now};
    watch.started(id, now, 0);
  }

  void run(std::chrono::milliseconds duration) {
    for (const auto end = now + duration; now < end;) {
      now += 100ms;
      std::vector<TCrawlReading> readings;
      for (TLink& link : links) {
        if (!link.running) continue;
        const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now - link.began);
        link.delivered = std::min(link.part, link.pace(ms.count()));
        if (link.delivered == link.part) {
          link.running = false;
          watch.gone(link.id);
          note("done", link.id);
          continue;
        }
        readings.push_back({link.id, link.delivered, link.part - link.delivered});
      }
      for (const int id : watch.tick(now, readings)) {
        note("cut", id);
        if (!ask_again_when_cut) continue;
        const TLink& link = *std::find_if(links.begin(), links.end(),
                                          [id](const TLink& one) { return one.id == id; });
        ask_again(id, fresh, link.part - link.delivered);
      }
    }
  }
  void note(const char* what, int id) {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch());
    log.push_back(std::string(what) + " " + std::to_string(id) + " at " +
                  std::to_string(ms.count()) + " ms");
  }
};

TEST(CrawlWatch, TheHostileServersCrawlingRangeIsCutOnceAndAskedAgain) {
  // At 4 MiB/s the crawl begins after 358 ms. The window [200 ms, 2200 ms] holds 0.66 MB:
  // 330 KB/s, below 4 MiB/s / 8 = 524 KB/s; [100 ms, 2100 ms] holds 1.08 MB, not yet.
  struct TCase {
    const char* name;
    std::vector<TLine> lines;
    std::vector<std::string> log;
  };
  const TCase cases[] = {
      {"one of three crawls",
       {{steady(4 * mib)}, {steady(4 * mib)}, {crawl_after(4 * mib, 3 * mb / 2)}},
       {"cut 2 at 2200 ms"}},
      // Two that crawl are no measure for each other.
      {"both extra connections crawl",
       {{steady(4 * mib)}, {crawl_after(4 * mib, 3 * mb / 2)}, {crawl_after(4 * mib, 3 * mb / 2)}},
       {"cut 1 at 2200 ms", "cut 2 at 2200 ms"}},
  };
  for (const TCase& c : cases) {
    TField field;
    field.fresh = steady(4 * mib);
    for (int id = 0; id < static_cast<int>(c.lines.size()); ++id) field.open(id, c.lines[id]);
    field.run(60s);
    EXPECT_EQ(field.log, c.log) << c.name;
  }
}

TEST(CrawlWatch, CutsOnlyWhatIsFarSlowerThanTheFastestWithMuchLeft) {
  struct TCase {
    const char* name;
    std::vector<TLine> lines;
    std::vector<std::string> log;
  };
  const TCase cases[] = {
      {"all at 4 MB/s", {{steady(4 * mb)}, {steady(4 * mb)}, {steady(4 * mb)}}, {}},
      {"a slow server: all at 1 KB/s", {{steady(1000)}, {steady(1000)}, {steady(1000)}}, {}},
      {"all at a byte every 5 s",
       {{a_byte_every_5s()}, {a_byte_every_5s()}, {a_byte_every_5s()}},
       {}},
      {"none delivers", {{nothing()}, {nothing()}, {nothing()}}, {}},
      {"one delivers nothing while the others deliver",
       {{steady(4 * mb)}, {steady(4 * mb)}, {nothing()}},
       {"cut 2 at 2000 ms"}},
      // Judged against the fastest, 8 MB/s: an eighth of it is not below it.
      {"one at an eighth of the fastest",
       {{steady(8 * mb)}, {steady(4 * mb)}, {steady(1 * mb)}},
       {}},
      {"one at a ninth of the fastest",
       {{steady(8 * mb)}, {steady(4 * mb)}, {steady(900000)}},
       {"cut 2 at 2000 ms"}},
      // At 100 KB/s, 800 KB left at its first judgement take 8 s, four windows: it is let end.
      {"a slow one near the end of its part",
       {{steady(4 * mb)}, {steady(4 * mb)}, {steady(100000), 1 * mb}},
       {"done 2 at 10000 ms"}},
      {"a slow one with a little more left",
       {{steady(4 * mb)}, {steady(4 * mb)}, {steady(100000), 1100000}},
       {"cut 2 at 2000 ms", "done 2 at 2300 ms"}},
  };
  for (const TCase& c : cases) {
    TField field;
    for (int id = 0; id < static_cast<int>(c.lines.size()); ++id) field.open(id, c.lines[id]);
    field.run(20s);
    EXPECT_EQ(field.log, c.log) << c.name;
  }
}

// A connection is judged only a whole window after its request began, whether it is new or
// asks again; a second request's measure starts from nothing, not from its first one's 12 MB.
TEST(CrawlWatch, ARequestIsJudgedOnlyAfterAWholeWindow) {
  struct TCase {
    const char* name;
    bool asks_again;  // connection 2 asks again at 3 s; else a new connection 3 comes at 5 s
    TPace pace;
    std::vector<std::string> log;
  };
  const TCase cases[] = {
      {"new, set up in 1.5 s, then at full pace", false, after(1500ms, steady(4 * mb)), {}},
      {"new, a set-up that never ends", false, nothing(), {"cut 3 at 7000 ms"}},
      {"asking again, set up in 1.5 s, then at full pace", true, after(1500ms, steady(4 * mb)), {}},
      {"asking again, a set-up that never ends", true, nothing(), {"cut 2 at 5000 ms"}},
  };
  for (const TCase& c : cases) {
    TField field;
    for (int id = 0; id < 3; ++id) field.open(id, {steady(4 * mb)});
    if (c.asks_again) {
      field.run(3s);
      field.ask_again(2, c.pace, huge_part);
    } else {
      field.run(5s);
      field.open(3, {c.pace});
    }
    field.run(15s);
    EXPECT_EQ(field.log, c.log) << c.name;
  }
}

TEST(CrawlWatch, ACrawlerLeftRunningComesAgainAWindowLater) {
  TField field;
  field.ask_again_when_cut = false;
  field.open(0, {steady(4 * mb)});
  field.open(1, {nothing()});
  field.run(6s);
  EXPECT_EQ(field.log,
            (std::vector<std::string>{"cut 1 at 2000 ms", "cut 1 at 4000 ms", "cut 1 at 6000 ms"}));
}

TEST(CrawlWatch, ALoneConnectionIsNeverCut) {
  struct TCase {
    const char* name;
    TPace pace;
  };
  const TCase cases[] = {
      {"alone at 100 KB/s", steady(100000)},
      {"alone delivering nothing", nothing()},
  };
  for (const TCase& c : cases) {
    TField field;
    field.open(0, {c.pace});
    field.run(30s);
    EXPECT_TRUE(field.log.empty()) << c.name;
    // Another that has run a whole window is a measure; before that it is none.
    field.open(1, {steady(4 * mb)});
    field.run(5s);
    EXPECT_EQ(field.log, std::vector<std::string>{"cut 0 at 32000 ms"}) << c.name;
  }
}

}  // namespace
}  // namespace clipwell
