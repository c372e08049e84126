// What a screen reader hears of a job, apart from the window: the pace of a fast value, and the
// words for the waits between tries.

#include <gtest/gtest.h>

#include "app/screen_reader.h"

namespace clipwell {
namespace {

using namespace std::chrono_literals;

TEST(EventPace, TellsEachNewTenAtMostOnceASecond) {
  struct TStep {
    std::chrono::milliseconds at;
    int percent;
    bool told;                                     // told at once
    std::optional<std::chrono::milliseconds> due;  // a held value is due then
  };
  const TStep steps[] = {
      {0ms, 0, true, std::nullopt},     // the first value
      {100ms, 4, false, std::nullopt},  // within the ten already told
      {200ms, 9, false, std::nullopt},
      {300ms, 12, false, 1000ms},        // a new ten within the second: held
      {400ms, 17, false, 1000ms},        // still held, still due at the second's end
      {1000ms, 18, true, std::nullopt},  // the second is over: told
      {1100ms, 19, false, std::nullopt},
      {2500ms, 19, false, std::nullopt},  // a second passed, but nothing new in its ten
      {2600ms, 45, true, std::nullopt},   // tens skipped: told once
      {2700ms, 100, false, 3600ms},
      {3700ms, 100, true, std::nullopt},
      {3800ms, 3, false, 4700ms},  // going back is news too
  };
  TEventPace pace;
  const auto start = TEventPace::TClock::time_point{} + 1h;
  for (const TStep& step : steps) {
    const bool told = pace.offer(step.percent, start + step.at);
    EXPECT_EQ(told, step.told) << step.at.count() << " ms, " << step.percent << "%";
    if (told) pace.told(step.percent, start + step.at);
    const auto due = pace.due();
    ASSERT_EQ(due.has_value(), step.due.has_value()) << step.at.count() << " ms";
    if (due) {
      EXPECT_EQ(*due, start + *step.due) << step.at.count() << " ms";
    }
  }
}

TEST(EventPace, AValueToldOutrightStartsTheSecondAgain) {
  TEventPace pace;
  const auto start = TEventPace::TClock::time_point{} + 1h;
  pace.told(0, start);
  EXPECT_FALSE(pace.offer(30, start + 500ms));
  pace.told(30, start + 600ms);  // told outright, as when a job sets the gauge
  EXPECT_FALSE(pace.due());
  EXPECT_FALSE(pace.offer(45, start + 1200ms));
  EXPECT_TRUE(pace.offer(45, start + 1600ms));
  pace.reset();
  EXPECT_TRUE(pace.offer(46, start + 1700ms));
}

TEST(ProgressWords, SayEachNewQuarterNeverWithinThreeSecondsOfTheStartOrTheLast) {
  struct TStep {
    std::chrono::milliseconds at;
    int percent;
    const char* said;
  };
  const TStep steps[] = {
      {0ms, 0, ""},                    // the start: counted from
      {1000ms, 30, ""},                // a new quarter within the start's three seconds
      {2900ms, 40, ""},                // still within them
      {3000ms, 41, "41% downloaded"},  // after them, with the percent of that moment
      {3100ms, 49, ""},                // the quarter already said
      {4000ms, 55, ""},                // a new one within three seconds of the last: held
      {5900ms, 99, ""},                // quarters skipped, still held
      {6000ms, 99, "99% downloaded"},  // said once, as it is
      {9500ms, 99, ""},                // nothing new
      {9600ms, 100, ""},               // the end: the outcome says it
  };
  TProgressWords words;
  const auto start = TProgressWords::TClock::time_point{} + 1h;
  for (const TStep& step : steps)
    EXPECT_EQ(words.offer(step.percent, start + step.at), step.said)
        << step.at.count() << " ms, " << step.percent << "%";
}

TEST(ProgressWords, AStartCountsFromItsFirstPercent) {
  TProgressWords words;
  const auto start = TProgressWords::TClock::time_point{} + 1h;
  // A download that goes on from 60%: the next quarter is 75.
  EXPECT_EQ(words.offer(60, start), "");
  EXPECT_EQ(words.offer(70, start + 5s), "");
  EXPECT_EQ(words.offer(76, start + 6s), "76% downloaded");
  // A new start counts again, from wherever it begins.
  words.reset();
  EXPECT_EQ(words.offer(0, start + 7s), "");
  EXPECT_EQ(words.offer(25, start + 8s), "");
  EXPECT_EQ(words.offer(26, start + 10s), "26% downloaded");
  // A transfer that begins again from nothing is counted from there too.
  EXPECT_EQ(words.offer(2, start + 11s), "");
  EXPECT_EQ(words.offer(30, start + 13s), "");
  EXPECT_EQ(words.offer(30, start + 14s), "30% downloaded");
}

TEST(WaitAnnouncement, SaysTheCauseTheWaitAndTheTry) {
  EXPECT_EQ(wait_announcement({"The connection broke", 4, 3, 10}),
            "The connection broke; retrying in 4 s, try 3 of 10");
  EXPECT_EQ(wait_announcement({"The server answered 503", 60, 10, 10}),
            "The server answered 503; retrying in 60 s, try 10 of 10");
}

TEST(WaitTeller, EachWaitOnceAndTheReturnOnceWhenANewByteShows) {
  TWaitTeller teller;
  EXPECT_EQ(teller.progress("  100 Kb of 963 Kb"), "");  // no wait: nothing to say
  EXPECT_EQ(teller.wait_begins({"The connection broke", 1, 2, 10}, "  120 Kb of 963 Kb"),
            "The connection broke; retrying in 1 s, try 2 of 10");
  // The same bytes shown again (the display catching up) are no return.
  EXPECT_EQ(teller.progress("  120 Kb of 963 Kb"), "");
  EXPECT_EQ(teller.wait_begins({"The server answered 503", 2, 3, 10}, "Retry in 1 s (try 2 of 10)"),
            "The server answered 503; retrying in 2 s, try 3 of 10");
  EXPECT_EQ(teller.progress("  120 Kb of 963 Kb"), "");
  EXPECT_EQ(teller.progress("  136 Kb of 963 Kb"), progress_again_announcement);
  EXPECT_EQ(teller.progress("  152 Kb of 963 Kb"), "");  // said once
  // A wait that ends with the job: the outcome speaks, not a return.
  teller.wait_begins({"The connection broke", 1, 2, 10}, "  152 Kb of 963 Kb");
  teller.reset();
  EXPECT_EQ(teller.progress("  0 b of 963 Kb"), "");
}

}  // namespace
}  // namespace clipwell
