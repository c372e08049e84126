// Transfer speed and memory on a loopback server, next to the curl command-line tool fetching
// the same body from the same server:
//   - "client": clipwell's HTTP client alone, a GET into a file;
//   - "stage": the download job's transfer stage as the user runs it, with the progress display
//     (repaint and message pump) of a shown main window on Qt's offscreen platform;
//   - "broken": the stage again, from a server that resets the connection after every tenth of
//     the body and answers the Range request that follows, against the unbroken stage.
//
//   bench_transfer [MiB]     (default 256)
//
// Every run is a fresh process of its own (curl, or this program in its "fetch" mode), so its
// time includes its start and its peak memory is its own.

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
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
  // Every byte the process read, from sockets and files alike, for the broken run's overhead.
  std::ifstream io("/proc/self/io");
  std::string key;
  long long read_bytes = 0;
  while (io >> key >> read_bytes && key != "rchar:") {
  }
  std::ofstream(file + ".read") << read_bytes;
  return form.MainStatusBar->size_panel()->text().isEmpty() ? 1 : 0;
}

long long bytes_read_by(const std::string& file) {
  long long bytes = 0;
  std::ifstream(file + ".read") >> bytes;
  return bytes;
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
  // The server streams any size asked for in its path from one small buffer. Under "/broken/"
  // it answers "Range: bytes=N-" with the rest, and resets the connection once as the body
  // passes each tenth of it, throwing away whatever is still on its way: nine breaks.
  std::atomic<std::int64_t> tenths_cut{0};
  test::TScriptServer server([&](const test::TRequest& request, test::TConnection& c) {
    std::string path = request.path();
    const bool broken = path.starts_with("/broken/");
    if (broken) path.erase(0, 7);
    const std::int64_t size = std::stoll(path.substr(1));
    const std::string range = request.header("Range");
    std::int64_t at = broken && range.starts_with("bytes=") ? std::stoll(range.substr(6)) : 0;
    if (at == 0) tenths_cut = 0;
    const std::int64_t tenth = tenths_cut + 1;
    const std::int64_t cut = broken && tenth < 10 ? std::max(at, tenth * size / 10) : size;
    const std::string head = at > 0 ? "HTTP/1.1 206 Partial Content\r\nContent-Range: bytes " +
                                          std::to_string(at) + "-" + std::to_string(size - 1) +
                                          "/" + std::to_string(size) + "\r\n"
                                    : "HTTP/1.1 200 OK\r\n";
    if (!c.send(head + "Content-Length: " + std::to_string(size - at) + "\r\n\r\n")) return;
    for (; at < cut; at += static_cast<std::int64_t>(block.size()))
      if (!c.send(
              std::string_view(block).substr(0, std::min<std::int64_t>(cut - at, block.size()))))
        return;
    if (cut < size) {
      tenths_cut = tenth;
      c.reset();
    }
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
  TRun curl{1e9, 0}, client{1e9, 0}, stage{1e9, 0}, broken{1e9, 0};
  long long stage_read = 0, broken_read = 0;
  for (int round = 0; round < 3; ++round) {
    curl = best(curl, run({"curl", "-s", "-o", fresh_file(), address(size)}));
    client = best(client, run({self, "client", address(size), fresh_file()}));
    std::string file = fresh_file();
    stage = best(stage, run({self, "stage", address(size), file}));
    stage_read = bytes_read_by(file);
    file = fresh_file();
    broken =
        best(broken, run({self, "stage", server.url("/broken/" + std::to_string(size)), file}));
    if (std::filesystem::file_size(file) != static_cast<std::uintmax_t>(size)) return 1;
    broken_read = bytes_read_by(file);
  }
  const std::string file = fresh_file();
  const TRun small = run({self, "stage", address(size / 4), file});
  if (std::filesystem::file_size(file) != static_cast<std::uintmax_t>(size / 4)) return 1;
  std::filesystem::remove_all(folder);

  report("curl", size, curl);
  report("client", size, client);
  report("stage", size, stage);
  report("stage", size / 4, small);
  report("broken", size, broken);
  std::printf("time ratio client/curl: %.2f (target at most 1.20)\n",
              client.seconds / curl.seconds);
  std::printf("time ratio stage/curl:  %.2f (target at most 1.25)\n", stage.seconds / curl.seconds);
  std::printf("time ratio broken/stage: %.2f (target at most 1.15, nine resets)\n",
              broken.seconds / stage.seconds);
  std::printf("bytes read beyond the unbroken stage's: %lld (target at most 9 blocks of %zu)\n",
              broken_read - stage_read, THttpClient::block_size);
  std::printf("broken peak memory: %.1f MiB\n", broken.peak_kib / 1024.0);
  std::printf(
      "stage peak memory: %.1f MiB at %lld MiB, %.1f MiB at %lld MiB (target under 100, flat)\n",
      stage.peak_kib / 1024.0, static_cast<long long>(size >> 20), small.peak_kib / 1024.0,
      static_cast<long long>(size >> 22));
  return 0;
}
