// Transfer speed and memory on a loopback server, next to the curl command-line tool fetching
// the same body from the same server:
//   - "client": clipwell's HTTP client alone, a GET into a file;
//   - "stage": the download job's transfer stage as the user runs it, with the progress display
//     (the status bar's updates) of a shown main window on Qt's offscreen platform;
//   - "broken": the stage again, from a server that resets the connection after every tenth of
//     the body and answers the Range request that follows, against the unbroken stage;
//   three rounds of these alternate, and each prints its best time.
//   - "held back": nginx holds each connection to a rate (limit_rate), and the stage, curl and
//     aria2c as its users run it (-x4 -s4 -k1M) fetch the same body: 64 MiB and 256 MiB at
//     4 MiB/s per connection, and 6 MiB at 1 MiB/s. Per body the three take turns (stage,
//     aria2c, curl) for three rounds, and each prints its median time; every run's file must
//     match the served body byte for byte, or the benchmark stops. Next to the medians stand the
//     ratios stage/aria2c and stage/curl and the physical limit, the body over four connections
//     at the rate, with stage/limit. nginx runs from a private prefix and configuration in a
//     temporary folder, written per body for its rate, on 127.0.0.1 and a free port; the stage
//     is left out when nginx or aria2c is not installed.
//
//   bench_transfer [MiB]     all of it, the loopback runs with a body of MiB (default 256)
//   bench_transfer held      the held-back runs alone
//   bench_transfer loopback MiB   the loopback runs alone
//
// Every run is a fresh process of its own (curl, aria2c, or this program in its "client" or
// "stage" mode), so its time includes its start and its peak memory is its own. A run that
// fails or delivers a wrong file stops the benchmark with a message.

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <QCoreApplication>

#include "bench_support.h"
#include "download/file_stream.h"
#include "http/http_client.h"
#include "script_server.h"

namespace {

using namespace clipwell;
using namespace clipwell::bench;

int fetch_with_clipwell(int argc, char** argv, const std::string& address,
                        const std::string& file) {
  QCoreApplication application(argc, argv);  // the client waits in an event loop
  TFileStream stream(file);
  THttpClient client;
  client.get(address, [&stream](std::string_view block) { stream.write(block); });
  return 0;
}

int fetch_as_the_job(int argc, char** argv, const std::string& address, const std::string& file) {
  TShownStage stage(argc, argv);
  auto client = stage.session();
  stage.transfer(*client, address, address, file);
  // Every byte the process read, from sockets and files alike, for the broken run's overhead.
  std::ifstream io("/proc/self/io");
  std::string key;
  long long read_bytes = 0;
  while (io >> key >> read_bytes && key != "rchar:") {
  }
  std::ofstream(file + ".read") << read_bytes;
  return stage.shown() ? 0 : 1;
}

long long bytes_read_by(const std::string& file) {
  long long bytes = 0;
  std::ifstream(file + ".read") >> bytes;
  return bytes;
}

// The download job's transfer stage, clipwell's HTTP client and curl on a loopback server.
void loopback(const std::string& self, std::int64_t size, TScratch& scratch) {
  const std::string block(1 << 20, 'v');
  // The server streams any size asked for in its path from one small buffer. Under "/broken/"
  // it answers ranges ("bytes=N-" and "bytes=N-M"), and resets the connection that carries the
  // body past one of its tenths, once for each tenth, throwing away whatever is still on its
  // way: nine breaks, whichever connections meet them. It names a strong entity tag, as a
  // stream's server does: without one, each resume would ask again for the last 64 KiB it
  // holds, to compare them.
  std::atomic<unsigned> tenths_cut{0};  // a bit for each tenth whose break has come
  test::TScriptServer server([&](const test::TRequest& request, test::TConnection& c) {
    std::string path = request.path();
    const bool broken = path.starts_with("/broken/");
    if (broken) path.erase(0, 7);
    const std::int64_t size = std::stoll(path.substr(1));
    const std::string range = request.header("Range");
    const bool ranged = broken && range.starts_with("bytes=");
    std::int64_t at = 0, end = size;
    if (ranged) {
      at = std::stoll(range.substr(6));
      const auto dash = range.find('-');
      if (dash + 1 < range.size())
        end = std::min<std::int64_t>(size, std::stoll(range.substr(dash + 1)) + 1);
    } else {
      tenths_cut = 0;  // a new run
    }
    // The first tenth inside this answer whose break has not come yet.
    std::int64_t cut = end;
    for (unsigned tenth = 1; broken && tenth < 10; ++tenth) {
      const std::int64_t mark = static_cast<std::int64_t>(tenth) * size / 10;
      if (mark > at && mark < end && !(tenths_cut.fetch_or(1u << tenth) & (1u << tenth))) {
        cut = mark;
        break;
      }
    }
    const std::string head = ranged ? "HTTP/1.1 206 Partial Content\r\nContent-Range: bytes " +
                                          std::to_string(at) + "-" + std::to_string(end - 1) + "/" +
                                          std::to_string(size) + "\r\n"
                                    : "HTTP/1.1 200 OK\r\n";
    if (!c.send(head + "ETag: \"bench\"\r\nContent-Length: " + std::to_string(end - at) +
                "\r\n\r\n"))
      return;
    for (; at < cut; at += static_cast<std::int64_t>(block.size()))
      if (!c.send(
              std::string_view(block).substr(0, std::min<std::int64_t>(cut - at, block.size()))))
        return;
    if (cut < end) c.reset();
  });
  const auto address = [&](std::int64_t bytes) { return server.url("/" + std::to_string(bytes)); };

  // Alternating runs, best of each: the page cache's write-back of one run must not weigh on
  // the other alone.
  const auto best = [](TRun a, TRun b) { return a.seconds <= b.seconds ? a : b; };
  TRun curl{1e9, 0}, client{1e9, 0}, stage{1e9, 0}, broken{1e9, 0};
  long long stage_read = 0, broken_read = 0;
  for (int round = 0; round < 3; ++round) {
    curl = best(curl, run({"curl", "-s", "-o", scratch.fresh_file(), address(size)}));
    client = best(client, run({self, "client", address(size), scratch.fresh_file()}));
    std::string file = scratch.fresh_file();
    stage = best(stage, run({self, "stage", address(size), file}));
    stage_read = bytes_read_by(file);
    file = scratch.fresh_file();
    broken =
        best(broken, run({self, "stage", server.url("/broken/" + std::to_string(size)), file}));
    check_size(file, size, "broken stage");
    broken_read = bytes_read_by(file);
  }
  const std::string file = scratch.fresh_file();
  const TRun small = run({self, "stage", address(size / 4), file});
  check_size(file, size / 4, "stage");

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
}

// A body served by nginx at a rate per connection, and what the stage should reach on it.
struct THeld {
  int mib;
  int rate_mib;  // per connection
  std::optional<double> aria2c_target, curl_target, limit_target;
};

// The connections the stage and aria2c (-x4 -s4) open at most.
constexpr int held_connections = 4;

// A server that holds each connection back: more connections, more speed.
void held_back(const std::string& self, TScratch& scratch) {
  if (!installed("nginx") || !installed("aria2c")) {
    std::printf("held back: left out (nginx and aria2c are needed)\n");
    return;
  }
  const std::vector<THeld> bodies = {{64, 4, 1.00, 0.30, std::nullopt},
                                     {256, 4, 1.00, 0.30, 1.10},
                                     {6, 1, std::nullopt, std::nullopt, std::nullopt}};
  const TNginxPrefix served_from;
  const std::filesystem::path& prefix = served_from.folder;
  for (const THeld& held : bodies) {
    std::filesystem::remove_all(prefix);
    std::filesystem::create_directories(prefix / "www");
    const std::int64_t size = std::int64_t{held.mib} << 20;
    const auto served = prefix / "www" / "video.flv";
    write_body(served, size);
    std::vector<TRun> stage, aria2c, curl;
    {
      const TNginx nginx(prefix, std::to_string(held.rate_mib) + "m");
      const std::string url = "http://127.0.0.1:" + std::to_string(nginx.port()) + "/video.flv";
      for (int round = 0; round < 3; ++round) {
        std::string file = scratch.fresh_file();
        stage.push_back(run({self, "stage", url, file}));
        check_same(file, served, "the stage");
        file = scratch.fresh_file();
        const std::filesystem::path aria_file = file;
        aria2c.push_back(run({"aria2c", "-q", "-x4", "-s4", "-k1M", "--file-allocation=none",
                              "--allow-overwrite=true", "-d", aria_file.parent_path().string(),
                              "-o", aria_file.filename().string(), url}));
        check_same(file, served, "aria2c");
        file = scratch.fresh_file();
        curl.push_back(run({"curl", "-s", "-o", file, url}));
        check_same(file, served, "curl");
      }
    }
    // nginx lets each connection's first second go at once (its count of seconds starts at one),
    // so a run can beat this by up to a second.
    const double limit = static_cast<double>(held.mib) / (held_connections * held.rate_mib);
    const double seconds = median(stage).seconds;
    std::printf("held back: %d MiB at %d MiB/s per connection, limit %.3f s (%d connections)\n",
                held.mib, held.rate_mib, limit, held_connections);
    report("stage", size, stage);
    report("aria2c", size, aria2c);
    report("curl", size, curl);
    ratio("stage/aria2c", seconds / median(aria2c).seconds, held.aria2c_target);
    ratio("stage/curl", seconds / median(curl).seconds, held.curl_target);
    ratio("stage/limit", seconds / limit, held.limit_target);
    std::fflush(stdout);
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4 && std::string(argv[1]) == "client")
    return fetch_with_clipwell(argc, argv, argv[2], argv[3]);
  if (argc == 4 && std::string(argv[1]) == "stage")
    return fetch_as_the_job(argc, argv, argv[2], argv[3]);
  const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  const bool held_only = argc == 2 && std::string(argv[1]) == "held";
  const bool loopback_only = argc == 3 && std::string(argv[1]) == "loopback";
  try {
    TScratch scratch;
    if (!held_only)
      loopback(self, std::int64_t{argc > 1 ? std::atoi(argv[argc - 1]) : 256} * 1024 * 1024,
               scratch);
    if (!loopback_only) held_back(self, scratch);
  } catch (const std::exception& error) {
    std::fprintf(stderr, "bench_transfer: %s\n", error.what());
    return 1;
  }
  return 0;
}
