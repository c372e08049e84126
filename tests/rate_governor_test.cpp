// The governor of a stream in parts, on a clock of the test's own: servers with a known pace
// for each number of connections, followed in steps of 10 ms, and what the governor did when.

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "download/transfer/rate_governor.h"

namespace clipwell {
namespace {

using namespace std::chrono_literals;
using TClock = TRateGovernor::TClock;
using TStep = TRateGovernor::TStep;

constexpr double mb = 1000000;

// A server as the governor sees it: the total rate for the connections that deliver, a
// connection's set-up before its first byte, and what it sends at once as each connection's
// first byte comes (servers that hold each connection back often let its first second go at
// once). It runs the connections the governor asks for, on a body of so many bytes, the first
// one from its answer at the start.
struct TServer {
  explicit TServer(std::function<double(int)> rate,
                   std::chrono::milliseconds set_up = std::chrono::milliseconds(10),
                   double front = 0, std::chrono::milliseconds lumps = {})
      : rate(std::move(rate)), set_up(set_up), front(front), lumps(lumps) {}

  std::function<double(int)> rate;  // bytes a second for so many delivering connections
  std::chrono::milliseconds set_up;
  double front;
  std::chrono::milliseconds lumps;  // bytes come in lumps this far apart; none: every step
  double size = 100 * mb;

  // A pause is longer than the 10 ms steps the server is followed in.
  TRateGovernor governor{{500ms, 1.2, 20ms, 10s, 15ms, 1s}, 4};
  TClock::time_point start{};
  TClock::time_point now{};
  double arrived = 0;
  int delivering = 1;                          // the main connection from the start
  std::vector<TClock::time_point> setting_up;  // when each connection set up gives its first byte
  std::vector<std::string> log;  // "add at 510 ms", "burst of 3 at 200 ms", "drop 2 at 710 ms"

  // The first connection's answer, told to the governor when there is room.
  void answer(bool room = true) {
    if (room) governor.first_answer(now, 0);
    if (front > 0) deliver(front);
  }
  // Bytes of the first connection's while its pace is measured are told as blocks.
  void deliver(double bytes) {
    arrived = std::min(size, arrived + bytes);
    if (governor.measuring_first()) governor.first_block(now);
  }

  // Runs the transfer for that long; room: a part is left worth another connection.
  void run(std::chrono::milliseconds duration, bool room = true) {
    for (const auto end = now + duration; now < end;) {
      now += 10ms;
      if (lumps == lumps.zero())
        deliver(rate(delivering) * 0.010);
      else if ((now - start) % lumps == lumps.zero())
        deliver(rate(delivering) * std::chrono::duration<double>(lumps).count());
      for (auto at = setting_up.begin(); at != setting_up.end();) {
        if (now < *at) {
          ++at;
          continue;
        }
        at = setting_up.erase(at);
        ++delivering;
        arrived = std::min(size, arrived + front);
        const auto bytes = static_cast<std::int64_t>(arrived);
        // The newest connection's first byte opens its window.
        if (setting_up.empty()) governor.trial_delivered(now, bytes);
      }
      const auto bytes = static_cast<std::int64_t>(arrived);
      const int before = running();
      switch (governor.tick(now, bytes, room, static_cast<std::int64_t>(size - arrived))) {
        case TStep::add:
          add(bytes);
          note("add");
          break;
        case TStep::burst:
          while (running() < governor.cap()) add(bytes);
          note("burst of " + std::to_string(running() - before));
          break;
        case TStep::drop:
          // The newest go first: those still setting up, then delivering ones.
          while (running() > governor.level()) {
            if (!setting_up.empty())
              setting_up.pop_back();
            else
              --delivering;
          }
          note("drop " + std::to_string(before - running()));
          break;
        case TStep::keep:
          break;
      }
    }
  }
  int running() const { return delivering + static_cast<int>(setting_up.size()); }
  void add(std::int64_t bytes) {
    governor.added(now, bytes);
    setting_up.push_back(now + set_up);
  }
  void note(const std::string& what) {
    log.push_back(
        what + " at " +
        std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(now - start).count()) +
        " ms");
  }
};

TEST(RateGovernor, OpensTheOthersAtOnceAndKeepsWhatTheRateShows) {
  struct TCase {
    const char* name;
    std::function<double(int)> rate;
    std::chrono::milliseconds set_up;
    double front;
    std::chrono::milliseconds lumps;
    int level;  // where it settles
    std::vector<std::string> log;
  };
  const TCase cases[] = {
      {"each connection held to 1 MB/s: all four stay",
       [](int n) { return n * mb; },
       10ms,
       0,
       0ms,
       4,
       {"burst of 3 at 20 ms"}},
      // No rise at all shows in a fifth of the window: no need to wait for the rest of it.
      {"the host held to 1 MB/s in all: the three go again",
       [](int) { return 1 * mb; },
       10ms,
       0,
       0ms,
       1,
       {"burst of 3 at 20 ms", "drop 3 at 130 ms"}},
      {"room for two and a half connections' worth: the fourth goes",
       [](int n) { return std::min(n * mb, 2.5 * mb); },
       10ms,
       0,
       0ms,
       3,
       {"burst of 3 at 20 ms", "drop 1 at 530 ms"}},
      // Judged from the first bytes: counted from their requests, they would bring too little.
      {"connections that take 450 ms to set up",
       [](int n) { return n * mb; },
       450ms,
       0,
       0ms,
       4,
       {"burst of 3 at 20 ms"}},
      // The first pace, 51 MB/s, is far above what the four bring together: it was the server's
      // start, no base to judge by.
      {"each connection's first megabyte at once, then 1 MB/s: all four stay",
       [](int n) { return n * mb; },
       10ms,
       1 * mb,
       0ms,
       4,
       {"burst of 3 at 20 ms"}},
      {"a little at once, then the host held to 1 MB/s in all: the base holds, the three go",
       [](int) { return 1 * mb; },
       10ms,
       0.002 * mb,
       0ms,
       1,
       {"burst of 3 at 20 ms", "drop 3 at 130 ms"}},
      // After its first lump the first connection is silent: no base; every connection stays.
      {"each connection sends 1 MB/s in lumps 60 ms apart: all four stay",
       [](int n) { return n * mb; },
       10ms,
       0.06 * mb,
       60ms,
       4,
       {"burst of 3 at 20 ms"}},
  };
  for (const TCase& c : cases) {
    TServer server(c.rate, c.set_up, c.front, c.lumps);
    server.answer();
    server.run(5s);
    EXPECT_EQ(server.governor.level(), c.level) << c.name;
    EXPECT_EQ(server.delivering, c.level) << c.name;
    EXPECT_EQ(server.log, c.log) << c.name;
  }
}

TEST(RateGovernor, AFirstPaceThatBringsTheRestWithinASecondKeepsToOne) {
  struct TCase {
    const char* name;
    std::chrono::milliseconds lumps;
    double size;
    std::vector<std::string> log;
  };
  const TCase cases[] = {
      {"even, the rest within a second", {}, 0.9 * mb, {}},
      {"even, the rest in more than a second", {}, 1.5 * mb, {"burst of 3 at 20 ms"}},
      // A pace with pauses says nothing of how soon the rest comes.
      {"in lumps, the rest within a second", 60ms, 0.9 * mb, {"burst of 3 at 20 ms"}},
  };
  for (const TCase& c : cases) {
    TServer server([](int n) { return n * mb; }, 10ms, c.lumps > 0ms ? 0.06 * mb : 0, c.lumps);
    server.size = c.size;
    server.answer();
    server.run(300ms);
    EXPECT_EQ(server.log, c.log) << c.name;
  }
}

TEST(RateGovernor, OnceSettledItTriesOneMoreAfterAWhile) {
  TServer server([](int) { return 1 * mb; });
  server.answer();
  server.run(10s);
  EXPECT_EQ(server.log, (std::vector<std::string>{"burst of 3 at 20 ms", "drop 3 at 130 ms"}));
  // The server's pace changed meanwhile: each connection now counts, and one at a time stays
  // while the rate rises with it.
  server.rate = [](int n) { return n * mb; };
  server.run(3s);
  EXPECT_EQ(server.log,
            (std::vector<std::string>{"burst of 3 at 20 ms", "drop 3 at 130 ms", "add at 10330 ms",
                                      "add at 10840 ms", "add at 11350 ms"}));
  EXPECT_EQ(server.governor.level(), 4);
}

TEST(RateGovernor, OneMoreThatBringsTooLittleGoes) {
  // Two connections' worth, found by the burst; later the host gives no more than that.
  TServer server([](int n) { return std::min(n, 2) * mb; });
  server.answer();
  server.run(12s);
  EXPECT_EQ(server.log, (std::vector<std::string>{"burst of 3 at 20 ms", "drop 2 at 530 ms",
                                                  "add at 10730 ms", "drop 1 at 11240 ms"}));
  EXPECT_EQ(server.governor.level(), 2);
}

TEST(RateGovernor, NothingIsAddedWithoutRoomForAnother) {
  TServer server([](int n) { return n * mb; });
  server.answer(false);
  server.run(5s, false);
  EXPECT_TRUE(server.log.empty());
  EXPECT_EQ(server.governor.level(), 1);
  // Room comes: the first connection's pace is measured before the others open.
  server.run(1s);
  EXPECT_EQ(server.log, std::vector<std::string>{"burst of 3 at 5030 ms"});
}

TEST(RateGovernor, AConnectionTurnedAwayCapsTheRestOfTheRun) {
  TServer server([](int n) { return n * mb; });
  server.answer();
  server.run(300ms);
  ASSERT_EQ(server.governor.level(), 4);
  ASSERT_TRUE(server.governor.probing());
  // Two of the burst were turned away: two are running, and two is the most from now on.
  server.governor.turned_away(2);
  server.governor.trial_gone();
  server.delivering = 2;
  server.setting_up.clear();
  EXPECT_EQ(server.governor.level(), 2);
  EXPECT_EQ(server.governor.cap(), 2);
  const std::size_t before = server.log.size();
  server.run(20s);
  EXPECT_EQ(server.log.size(), before);
  EXPECT_EQ(server.governor.level(), 2);
  // Never below one, the main connection.
  server.governor.turned_away(0);
  EXPECT_EQ(server.governor.level(), 1);
  EXPECT_EQ(server.governor.cap(), 1);
}

TEST(RateGovernor, ATrialThatGoesEarlyIsNotJudged) {
  // The host gives 1 MB/s in all: judged, the burst would go again.
  TServer server([](int) { return 1 * mb; });
  server.answer();
  server.run(100ms);
  ASSERT_TRUE(server.governor.probing());
  ASSERT_EQ(server.governor.level(), 4);
  // The newest one's part ended before the window did: the level it reached stays.
  server.governor.trial_gone();
  EXPECT_FALSE(server.governor.probing());
  server.run(2s);
  EXPECT_EQ(server.log, std::vector<std::string>{"burst of 3 at 20 ms"});
  EXPECT_EQ(server.governor.level(), 4);
}

TEST(RateGovernor, StartingOverGoesBackToOneConnection) {
  TServer server([](int n) { return n * mb; });
  server.answer();
  server.run(2s);
  ASSERT_EQ(server.governor.level(), 4);
  server.governor.start_over();
  server.delivering = 1;
  server.setting_up.clear();
  EXPECT_EQ(server.governor.level(), 1);
  EXPECT_FALSE(server.governor.probing());
  server.log.clear();
  server.run(1s);
  EXPECT_EQ(server.log, std::vector<std::string>{"burst of 3 at 2030 ms"});
}

}  // namespace
}  // namespace clipwell
