// Start-up: from the start of a fresh process to the main window shown and activated (the
// settings loaded, the caption set from the version record), on Qt's offscreen platform.
// The parent times its child from spawn to the child's word that it is up; best and median of
// ten runs, each with the private settings of a first start.

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QApplication>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "app/main_unit.h"

extern char** environ;

namespace {

// The program as main.cpp starts it, until the first activation has run.
int start_like_clipwell(int argc, char** argv) {
  QApplication application(argc, argv);
  clipwell::name_application();
  clipwell::T_mainForm form;
  form.show();
  while (form.windowTitle() != "clipwell light")
    QApplication::processEvents(QEventLoop::WaitForMoreEvents);
  std::puts("up");
  std::fflush(stdout);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 2 && std::string(argv[1]) == "start") return start_like_clipwell(argc, argv);

  const auto home =
      std::filesystem::temp_directory_path() / ("clipwell-startup-" + std::to_string(getpid()));
  std::filesystem::create_directories(home / "Documents");
  setenv("HOME", home.c_str(), 1);
  setenv("XDG_CONFIG_HOME", (home / ".config").c_str(), 1);
  setenv("QT_QPA_PLATFORM", "offscreen", 1);
  const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();

  std::vector<double> times;
  for (int run = 0; run < 11; ++run) {
    int pipe_fds[2];
    if (pipe(pipe_fds) != 0) return 1;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions, pipe_fds[0]);
    char* arguments[] = {const_cast<char*>(self.c_str()), const_cast<char*>("start"), nullptr};
    const auto start = std::chrono::steady_clock::now();
    pid_t child = 0;
    if (posix_spawn(&child, self.c_str(), &actions, nullptr, arguments, environ) != 0) return 1;
    close(pipe_fds[1]);
    char word[8] = {};
    const bool up = read(pipe_fds[0], word, sizeof word - 1) > 0;
    const double ms =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    close(pipe_fds[0]);
    waitpid(child, nullptr, 0);
    posix_spawn_file_actions_destroy(&actions);
    if (!up) return 1;
    if (run > 0) times.push_back(ms);  // the first run warms the caches
  }
  std::filesystem::remove_all(home);
  std::sort(times.begin(), times.end());
  std::printf(
      "start-up to the window shown and activated: best %.1f ms, median %.1f ms (target under 250 "
      "ms)\n",
      times.front(), times[times.size() / 2]);
  return 0;
}
