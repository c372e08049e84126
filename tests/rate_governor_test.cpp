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

// A server as the governor sees it: the total rate for the connections that deliver, and a
// connection's set-up before its first byte. It runs the connections the governor asks for.
struct TServer {
  explicit TServer(std::function<double(int)> rate,
                   std::chrono::milliseconds set_up = std::chrono::milliseconds(10))
      : rate(std::move(rate)), set_up(set_up) {}

  std::function<double(int)> rate;  // bytes a second for so many delivering connections
  std::chrono::milliseconds set_up;

  TRateGovernor governor{{500ms, 1.2, 10s}, 4};
  TClock::time_point start{};
  TClock::time_point now{};
  double arrived = 0;
  int delivering = 1;  // the main connection from the start
  bool setting_up = false;
  TClock::time_point first_byte_at{};
  std::vector<std::string> log;  // "add at 510 ms", "drop at 1020 ms"

  // Runs the transfer for that long; room: a part is left worth another connection.
  void run(std::chrono::milliseconds duration, bool room = true) {
    for (const auto end = now + duration; now < end;) {
      now += 10ms;
      arrived += rate(delivering) * 0.010;
      const auto bytes = static_cast<std::int64_t>(arrived);
      if (setting_up && now >= first_byte_at) {
        setting_up = false;
        ++delivering;
        governor.trial_delivered(now, bytes);
      }
      const TStep step = governor.tick(now, bytes, room);
      if (step == TStep::add) {
        governor.added(now, bytes);
        setting_up = true;
        first_byte_at = now + set_up;
        note("add");
      } else if (step == TStep::drop) {
        if (setting_up)
          setting_up = false;
        else
          --delivering;
        note("drop");
      }
    }
  }
  void note(const char* what) {
    log.push_back(
        std::string(what) + " at " +
        std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(now - start).count()) +
        " ms");
  }
};

TEST(RateGovernor, SettlesWhereTheTotalRateStopsRising) {
  struct TCase {
    const char* name;
    std::function<double(int)> rate;
    std::chrono::milliseconds set_up;
    int level;  // where it settles
    std::vector<std::string> log;
  };
  const TCase cases[] = {
      {"each connection held to 1 MB/s: up to the cap",
       [](int n) { return n * mb; },
       10ms,
       4,
       {"add at 510 ms", "add at 1020 ms", "add at 1530 ms"}},
      {"the host held to 1 MB/s in all: the one trial goes",
       [](int) { return 1 * mb; },
       10ms,
       1,
       {"add at 510 ms", "drop at 1020 ms"}},
      {"room for two and a half connections' worth: the fourth brings too little",
       [](int n) { return std::min(n, 3) == 3 ? 2.5 * mb : n * mb; },
       10ms,
       3,
       {"add at 510 ms", "add at 1020 ms", "add at 1530 ms", "drop at 2040 ms"}},
      // Judged from a trial's first byte: counted from its request, each would bring too little.
      {"connections that take 450 ms to set up",
       [](int n) { return n * mb; },
       450ms,
       4,
       {"add at 510 ms", "add at 1460 ms", "add at 2410 ms"}},
  };
  for (const TCase& c : cases) {
    TServer server(c.rate, c.set_up);
    server.run(5s);
    EXPECT_EQ(server.governor.level(), c.level) << c.name;
    EXPECT_EQ(server.delivering, c.level) << c.name;
    EXPECT_EQ(server.log, c.log) << c.name;
  }
}

TEST(RateGovernor, OnceSettledItTriesAgainAfterAWhile) {
  TServer server([](int) { return 1 * mb; });
  server.run(10s);
  EXPECT_EQ(server.log, (std::vector<std::string>{"add at 510 ms", "drop at 1020 ms"}));
  // The server's pace changed meanwhile: each connection now counts.
  server.rate = [](int n) { return n * mb; };
  server.run(3s);
  EXPECT_EQ(server.log,
            (std::vector<std::string>{"add at 510 ms", "drop at 1020 ms", "add at 11220 ms",
                                      "add at 11730 ms", "add at 12240 ms"}));
  EXPECT_EQ(server.governor.level(), 4);
}

TEST(RateGovernor, NothingIsAddedWithoutRoomForAnother) {
  TServer server([](int n) { return n * mb; });
  server.run(5s, false);
  EXPECT_TRUE(server.log.empty());
  EXPECT_EQ(server.governor.level(), 1);
  // Room comes: a whole window is measured before the first one is added.
  server.run(1s);
  EXPECT_EQ(server.log, std::vector<std::string>{"add at 5510 ms"});
}

TEST(RateGovernor, AConnectionTurnedAwayCapsTheRestOfTheRun) {
  TServer server([](int n) { return n * mb; });
  server.run(1200ms);
  ASSERT_EQ(server.governor.level(), 3);
  ASSERT_TRUE(server.governor.probing());
  // The third connection, the one on trial, was turned away: two are running, and two is the
  // most from now on.
  server.governor.turned_away(2);
  server.governor.trial_gone();
  server.delivering = 2;
  server.setting_up = false;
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
  TServer server([](int n) { return n * mb; });
  server.run(600ms);
  ASSERT_TRUE(server.governor.probing());
  ASSERT_EQ(server.governor.level(), 2);
  // Its part ended before the window did; the level it reached stays.
  server.governor.trial_gone();
  server.delivering = 1;
  EXPECT_FALSE(server.governor.probing());
  server.run(2s);
  EXPECT_EQ(server.log,
            (std::vector<std::string>{"add at 510 ms", "add at 1110 ms", "add at 1620 ms"}));
  EXPECT_EQ(server.governor.level(), 4);
}

TEST(RateGovernor, StartingOverGoesBackToOneConnection) {
  TServer server([](int n) { return n * mb; });
  server.run(2s);
  ASSERT_EQ(server.governor.level(), 4);
  server.governor.start_over();
  server.delivering = 1;
  server.setting_up = false;
  EXPECT_EQ(server.governor.level(), 1);
  EXPECT_FALSE(server.governor.probing());
  server.log.clear();
  server.run(1s);
  EXPECT_EQ(server.log, std::vector<std::string>{"add at 2510 ms"});
}

}  // namespace
}  // namespace clipwell
