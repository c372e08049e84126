// A local wait knows whether it is the loop being served: not while another wait, or a modal
// box's loop, runs inside it.

#include <gtest/gtest.h>

#include <QEventLoop>
#include <QTimer>
#include <functional>
#include <string>
#include <vector>

#include "event/local_wait.h"

namespace clipwell {
namespace {

// Runs step inside wait's run(), then ends the wait.
void inside(TLocalWait& wait, const std::function<void()>& step) {
  QTimer::singleShot(0, [&wait, step] {
    step();
    wait.quit();
  });
  wait.run();
}

TEST(LocalWait, IsInnermostWhileNoOtherLoopRunsInsideIt) {
  TLocalWait wait;
  EXPECT_TRUE(wait.innermost());  // not running: nothing runs inside it
  bool served = false;
  inside(wait, [&] { served = wait.innermost(); });
  EXPECT_TRUE(served);
  EXPECT_TRUE(wait.innermost());
}

// Another wait, and the loop a modal box or dialog runs (QDialog::exec is a QEventLoop), both
// take the thread from it while they run; once they end, it is served again.
TEST(LocalWait, IsNotInnermostWhileAnotherWaitOrABoxsLoopRunsInsideIt) {
  const std::vector<std::pair<std::string, std::function<void(const std::function<void()>&)>>>
      inner_loops = {
          {"another wait",
           [](const std::function<void()>& step) {
             TLocalWait nested;
             inside(nested, step);
           }},
          {"a box's loop",
           [](const std::function<void()>& step) {
             QEventLoop box;
             QTimer::singleShot(0, [&box, step] {
               step();
               box.quit();
             });
             box.exec();
           }},
      };
  for (const auto& [name, run_inner] : inner_loops) {
    TLocalWait wait;
    bool inside_inner = true, after_inner = false;
    inside(wait, [&, run = run_inner] {
      run([&] { inside_inner = wait.innermost(); });
      after_inner = wait.innermost();
    });
    EXPECT_FALSE(inside_inner) << name;
    EXPECT_TRUE(after_inner) << name;
  }
}

// quit() before run() ends the next run at once, without a turn of the loop.
TEST(LocalWait, AQuitBeforeTheRunEndsItAtOnce) {
  TLocalWait wait;
  wait.quit();
  bool turned = false;
  QTimer turn;
  QObject::connect(&turn, &QTimer::timeout, [&] { turned = true; });
  turn.start(0);
  wait.run();
  EXPECT_FALSE(turned);
}

}  // namespace
}  // namespace clipwell
