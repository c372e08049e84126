/*
 * Bounds the running time of gtest tests from a detached thread. The listener records the running
 * test's name and deadline in a shared TWatch, and the thread sleeps on its condition variable
 * until the name changes or the deadline passes. On a missed deadline it reports, kills the
 * descendants, removes temporary folders and exits the process from that same thread.
 * install_watchdog has to come before the tests run.
 */
#include "watchdog.h"

#include <signal.h>
#include <unistd.h>

#include <array>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <thread>
#include <vector>

#include "process.h"

namespace clipwell::test {

namespace {

using TClock = std::chrono::steady_clock;

// Every process below pid, the deepest first.
void descendants(pid_t pid, std::vector<pid_t>& found) {
  // Children are added after their own descendants: for 10 -> 11 -> 12, found becomes 12, 11. The
  // starting pid itself is not added.
  for (const pid_t child : children_of(pid)) {
    descendants(child, found);
    found.push_back(child);
  }
}

// What the watch shares with the listener. It outlives both: the watching thread runs until
// the program exits, past the listener's deletion.
struct TWatch {
  std::chrono::seconds per_test{};
  TClock::time_point all_until{};
  std::mutex mutex;
  std::condition_variable changed;
  std::string test;  // the test running; empty between tests
  TClock::time_point until{};
};
TWatch* watch_state = nullptr;

std::string process_line(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/cmdline");
  std::string line((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The kernel separates the arguments with NUL bytes, and the first one would end the %s that
  // prints this line.
  for (char& c : line)
    if (c == '\0') c = ' ';
  return std::to_string(pid) + " " + line + "\n";
}

[[noreturn]] void give_up(const std::string& test, std::chrono::seconds per_test) {
  std::fprintf(stderr,
               "\n%s did not end within its bound (%llds a test; the program as a whole may "
               "take no longer than ctest allows). Windows on the display:\n%s\n",
               test.c_str(), static_cast<long long>(per_test.count()), window_titles().c_str());
  std::vector<pid_t> left;
  // Collected in full before the first kill, because the children of a dead process move to
  // another parent and could no longer be found below this one.
  descendants(::getpid(), left);
  for (const pid_t pid : left) std::fprintf(stderr, "ended: %s", process_line(pid).c_str());
  for (const pid_t pid : left) ::kill(pid, SIGKILL);
  // No destructor runs after this: the test's folders go here.
  const std::string mine = "clipwell-";
  const std::string pid = std::to_string(::getpid());
  std::error_code error;
  for (const auto& entry :
       std::filesystem::directory_iterator(std::filesystem::temp_directory_path(), error)) {
    const std::string name = entry.path().filename().string();
    // The separators around the pid keep other runs' folders: for pid 12, "clipwell-a-12-x" and
    // "clipwell-a-12.d" match, while "clipwell-a-123-x" does not.
    if (name.starts_with(mine) && (name.find("-" + pid + "-") != std::string::npos ||
                                   name.find("-" + pid + ".") != std::string::npos))
      std::filesystem::remove_all(entry.path(), error);
  }
  std::fflush(stderr);
  ::_exit(1);
}

void watch(TWatch& w) {
  std::unique_lock lock(w.mutex);
  for (;;) {
    if (w.test.empty()) {
      w.changed.wait(lock);
      continue;
    }
    // A copy, since the wait releases the mutex and the listener may then change w.test.
    const std::string test = w.test;
    // True means the test ended or another began, so the loop starts over; false means the
    // deadline passed with the same test still running.
    if (w.changed.wait_until(lock, w.until, [&] { return w.test != test; })) continue;
    lock.unlock();
    give_up(test, w.per_test);
  }
}

class TWatchdog : public ::testing::EmptyTestEventListener {
 public:
  void OnTestStart(const ::testing::TestInfo& info) override {
    std::lock_guard lock(watch_state->mutex);
    watch_state->test = std::string(info.test_suite_name()) + "." + info.name();
    // The earlier deadline wins: with 150 s a test and 560 s in all, a test that starts at 500 s
    // gets only 60 s.
    watch_state->until = std::min(TClock::now() + watch_state->per_test, watch_state->all_until);
    watch_state->changed.notify_all();
  }
  void OnTestEnd(const ::testing::TestInfo&) override {
    std::lock_guard lock(watch_state->mutex);
    watch_state->test.clear();
    watch_state->changed.notify_all();
  }
};

}  // namespace

std::string window_titles() {
  std::string output;
  FILE* pipe = ::popen(
      "timeout 10 xdotool search --onlyvisible --name '.' 2>/dev/null | while read -r w; do "
      "printf '  \"%s\"\\n' \"$(timeout 5 xdotool getwindowname \"$w\" 2>/dev/null)\"; done",
      "r");
  if (!pipe) return output;
  std::array<char, 4096> buffer;
  while (const std::size_t got = std::fread(buffer.data(), 1, buffer.size(), pipe))
    output.append(buffer.data(), got);
  ::pclose(pipe);
  return output;
}

void install_watchdog(std::chrono::seconds per_test, std::chrono::seconds all) {
  // Filled in before the thread starts and the listener is appended, so these writes need no lock.
  // The total starts counting here, not at the first test.
  watch_state = new TWatch;
  watch_state->per_test = per_test;
  watch_state->all_until = TClock::now() + all;
  std::thread([] { watch(*watch_state); }).detach();
  ::testing::UnitTest::GetInstance()->listeners().Append(new TWatchdog);
}

}  // namespace clipwell::test
