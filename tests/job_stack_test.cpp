// The jobs of one window: the innermost is the one Stop and the outcome reach, and a close
// abandons every job and waits for the last, without a window.

#include "job/job_stack.h"

#include <gtest/gtest.h>

#include <optional>
#include <vector>

namespace clipwell {
namespace {

TEST(JobStack, TheInnermostJobIsTheOneStopAndTheOutcomeReach) {
  TJobStack stack;
  EXPECT_TRUE(stack.empty());
  EXPECT_EQ(stack.innermost(), nullptr);
  stack.outcome_told();  // of no job: nothing to mark
  {
    TJobStack::TRunning outer(stack);
    EXPECT_EQ(stack.innermost(), &outer.control());
    {
      // Started inside the outer one's wait.
      TJobStack::TRunning inner(stack);
      EXPECT_FALSE(stack.empty());
      EXPECT_EQ(stack.innermost(), &inner.control());
      stack.innermost()->stop();
      stack.outcome_told();
      EXPECT_TRUE(inner.control().stop_clicked());
      EXPECT_TRUE(inner.outcome_told());
      EXPECT_FALSE(outer.control().stop_clicked());
      EXPECT_FALSE(outer.outcome_told());
    }
    EXPECT_EQ(stack.innermost(), &outer.control());
    EXPECT_FALSE(outer.control().ending());
  }
  EXPECT_TRUE(stack.empty());
  EXPECT_EQ(stack.innermost(), nullptr);
}

// What the window sees each time a job has returned: whether any still runs, and whether the
// close it held goes ahead now.
struct TAfterEnd {
  bool empty;
  bool close_due;
  bool operator==(const TAfterEnd&) const = default;
};

TEST(JobStack, ACloseAbandonsEveryJobAndGoesAheadOnceTheLastHasReturned) {
  std::vector<TAfterEnd> ends;
  std::optional<TJobStack> stack;
  stack.emplace([&] { ends.push_back({stack->empty(), stack->close_due()}); });
  {
    TJobStack::TRunning outer(*stack);
    std::optional<TJobStack::TRunning> inner(std::in_place, *stack);
    EXPECT_TRUE(stack->hold_close());
    EXPECT_TRUE(outer.control().abandoned());
    EXPECT_TRUE(inner->control().abandoned());
    EXPECT_FALSE(stack->close_due());
    inner.reset();
    EXPECT_FALSE(stack->close_due());
    // A job started once the close came, before the last one returned, is abandoned at once.
    {
      TJobStack::TRunning late(*stack);
      EXPECT_TRUE(late.control().abandoned());
      EXPECT_TRUE(late.control().ending());
    }
  }
  EXPECT_EQ(ends, (std::vector<TAfterEnd>{{false, false}, {false, false}, {true, true}}));
}

TEST(JobStack, ACloseWhileIdleGoesAheadAtOnceAndAbandonsNoLaterJob) {
  int ended = 0;
  TJobStack stack([&] { ++ended; });
  EXPECT_FALSE(stack.hold_close());
  EXPECT_FALSE(stack.close_due());
  {
    TJobStack::TRunning job(stack);
    EXPECT_FALSE(job.control().abandoned());
  }
  EXPECT_EQ(ended, 1);
  EXPECT_FALSE(stack.close_due());
}

}  // namespace
}  // namespace clipwell
