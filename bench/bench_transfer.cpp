// Transfer speed and memory on a loopback server, next to the curl command-line tool fetching
// the same body from the same server:
//   - "client": clipwell's HTTP client alone, a GET into a file;
//   - "stage": the download job's transfer stage as the user runs it, with the progress display
//     (repaint and message pump) of a shown main window on Qt's offscreen platform.
//
//   bench_transfer [MiB]     (default 256)
//
// Every run is a fresh process of its own (curl, or this program in its "fetch" mode), so its
// time includes its start and its peak memory is its own.

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <QApplication>

#include "app/main_unit.h"
#include "download/file_stream.h"
#include "download/http_client.h"
#include "job/job.h"
#include "script_server.h"

namespace {

using namespace clipwell;

struct TRun {
  double seconds;
  long peak_kib;
};

// Runs a program; the time is the wall time around the process.
TRun run(const std::vector<std::string>& command) {
  const auto start = std::chrono::steady_clock::now();
  const pid_t child = fork();
  if (child == 0) {
    std::vector<char*> arguments;
    for (const auto& argument : command) arguments.push_back(const_cast<char*>(argument.c_str()));
    arguments.push_back(nullptr);
    execvp(arguments[0], arguments.data());
    _exit(127);
  }
  int status = 0;
  rusage usage{};
  wait4(child, &status, 0, &usage);
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    std::fprintf(stderr, "a run failed\n");
    std::exit(1);
  }
  return {seconds, usage.ru_maxrss};
}

int fetch_with_clipwell(const std::string& address, const std::string& file) {
  TFileStream stream(file);
  THttpClient client;
  client.get(address, [&stream](std::string_view block) { stream.write(block); });
  return 0;
}

int fetch_as_the_job(int argc, char** argv, const std::string& address, const std::string& file) {
  qputenv("QT_QPA_PLATFORM", "offscreen");
  QApplication application(argc, argv);
  T_mainForm form;
  form.show();
  QApplication::processEvents();
  auto client = make_session({}, [&form](THttpClient& c) { form.progress().on_work_idle(c); });
  TFileStream stream(file);
  form.progress().stop_requested = false;
  transfer_stream(*client, form.progress(), address, address, stream);
  return form.MainStatusBar->size_panel()->text().isEmpty() ? 1 : 0;
}

void report(const char* who, std::int64_t size, const TRun& run) {
  std::printf("%-10s %8.1f MiB  %7.3f s  %8.1f MiB/s  peak %6.1f MiB\n", who, size / 1048576.0,
              run.seconds, size / 1048576.0 / run.seconds, run.peak_kib / 1024.0);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4 && std::string(argv[1]) == "client") return fetch_with_clipwell(argv[2], argv[3]);
  if (argc == 4 && std::string(argv[1]) == "stage")
    return fetch_as_the_job(argc, argv, argv[2], argv[3]);
  const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  const std::int64_t size = std::int64_t{argc > 1 ? std::atoi(argv[1]) : 256} * 1024 * 1024;
  const std::string block(1 << 20, 'v');
  // The server streams any size asked for in its path from one small buffer.
  test::TScriptServer server([&block](const test::TRequest& request, test::TConnection& c) {
    std::int64_t left = std::stoll(request.path().substr(1));
    if (!c.send("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(left) + "\r\n\r\n")) return;
    for (; left > 0; left -= static_cast<std::int64_t>(block.size()))
      if (!c.send(std::string_view(block).substr(0, std::min<std::int64_t>(left, block.size()))))
        return;
  });
  const auto folder =
      std::filesystem::temp_directory_path() / ("clipwell-bench-" + std::to_string(getpid()));
  std::filesystem::create_directories(folder);
  // Each run writes a fresh file: truncating the last run's file would wait for its write-back.
  int runs = 0;
  const auto fresh_file = [&] {
    std::filesystem::remove_all(folder);
    std::filesystem::create_directories(folder);
    return (folder / ("body" + std::to_string(++runs))).string();
  };
  const auto address = [&](std::int64_t bytes) { return server.url("/" + std::to_string(bytes)); };

  // Alternating runs, best of each: the page cache's write-back of one run must not weigh on
  // the other alone.
  const auto best = [](TRun a, TRun b) { return a.seconds <= b.seconds ? a : b; };
  TRun curl{1e9, 0}, client{1e9, 0}, stage{1e9, 0};
  for (int round = 0; round < 3; ++round) {
    curl = best(curl, run({"curl", "-s", "-o", fresh_file(), address(size)}));
    client = best(client, run({self, "client", address(size), fresh_file()}));
    stage = best(stage, run({self, "stage", address(size), fresh_file()}));
  }
  const std::string file = fresh_file();
  const TRun small = run({self, "stage", address(size / 4), file});
  if (std::filesystem::file_size(file) != static_cast<std::uintmax_t>(size / 4)) return 1;
  std::filesystem::remove_all(folder);

  report("curl", size, curl);
  report("client", size, client);
  report("stage", size, stage);
  report("stage", size / 4, small);
  std::printf("time ratio client/curl: %.2f (target at most 1.20)\n",
              client.seconds / curl.seconds);
  std::printf("time ratio stage/curl:  %.2f (target at most 1.25)\n", stage.seconds / curl.seconds);
  std::printf(
      "stage peak memory: %.1f MiB at %lld MiB, %.1f MiB at %lld MiB (target under 100, flat)\n",
      stage.peak_kib / 1024.0, static_cast<long long>(size >> 20), small.peak_kib / 1024.0,
      static_cast<long long>(size >> 22));
  return 0;
}
