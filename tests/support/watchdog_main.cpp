// The main of the programs that drive the real binary: each test has a bound.

#include <gtest/gtest.h>

#include "watchdog.h"

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  // ctest gives the whole program 600 s: a test that hangs fails well before, and alone.
  clipwell::test::install_watchdog(std::chrono::seconds(150), std::chrono::seconds(560));
  return RUN_ALL_TESTS();
}
