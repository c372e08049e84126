#pragma once
// A bound for each test of a program that drives the real binary: a test that runs past it is
// reported with what was on the screen, the processes it started are ended, and the program
// exits with a failure, long before ctest's own limit would take every later test with it.

#include <gtest/gtest.h>

#include <chrono>
#include <string>

namespace clipwell::test {

// The titles of the windows on the display, one a line; empty when there is none or no xdotool.
std::string window_titles();

// Installs the watchdog: each test may take per_test, the whole program all.
void install_watchdog(std::chrono::seconds per_test, std::chrono::seconds all);

}  // namespace clipwell::test
