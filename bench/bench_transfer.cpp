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

#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <QApplication>

#include "app/main_unit.h"
#include "download/file_stream.h"
#include "http/http_client.h"
#include "job/job.h"
#include "script_server.h"

namespace {

using namespace clipwell;

// Stops the benchmark through main, so that nginx and the temporary folders go with it.
struct TBenchError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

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
    std::string line;
    for (const auto& argument : command) line += " " + argument;
    throw TBenchError("a run failed:" + line);
  }
  return {seconds, usage.ru_maxrss};
}

// The middle run by time: one slow or lucky run does not make the figure.
TRun median(std::vector<TRun> runs) {
  std::sort(runs.begin(), runs.end(),
            [](const TRun& a, const TRun& b) { return a.seconds < b.seconds; });
  return runs[runs.size() / 2];
}

int fetch_with_clipwell(int argc, char** argv, const std::string& address,
                        const std::string& file) {
  QCoreApplication application(argc, argv);  // the client waits in an event loop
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
  TJobControl control;
  TTransferProgress progress(form);
  auto client = make_session({}, &control.ending_signal());
  TFileStream stream(file);
  transfer_stream(*client, control, progress, address, address, stream);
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

void check_size(const std::string& file, std::int64_t size, const char* who) {
  if (std::filesystem::file_size(file) != static_cast<std::uintmax_t>(size))
    throw TBenchError(std::string(who) + " wrote " +
                      std::to_string(std::filesystem::file_size(file)) + " bytes, not " +
                      std::to_string(size));
}

// A body without repeats, so that a part written at the wrong offset or twice shows.
void write_body(const std::filesystem::path& file, std::int64_t size) {
  std::mt19937_64 bits(size);
  std::vector<std::uint64_t> block(1 << 17);
  std::ofstream out(file, std::ios::binary);
  for (std::int64_t at = 0; at < size; at += static_cast<std::int64_t>(block.size() * 8)) {
    for (auto& word : block) word = bits();
    out.write(reinterpret_cast<const char*>(block.data()),
              std::min<std::int64_t>(size - at, block.size() * 8));
  }
  out.close();
  // On disk before the first run, which would pay for its write-back alone otherwise.
  const int fd = ::open(file.c_str(), O_RDONLY);
  const bool synced = fd != -1 && ::fsync(fd) == 0;
  if (fd != -1) ::close(fd);
  if (!out || !synced) throw TBenchError("cannot write " + file.string());
}

// The fetched file against the served one, size and every byte.
void check_same(const std::string& file, const std::filesystem::path& served, const char* who) {
  const auto size = static_cast<std::int64_t>(std::filesystem::file_size(served));
  check_size(file, size, who);
  std::ifstream got(file, std::ios::binary), want(served, std::ios::binary);
  std::string a(1 << 20, '\0'), b(1 << 20, '\0');
  for (std::int64_t at = 0; at < size; at += static_cast<std::int64_t>(a.size())) {
    const auto length = std::min<std::int64_t>(size - at, a.size());
    if (!got.read(a.data(), length) || !want.read(b.data(), length))
      throw TBenchError(std::string(who) + ": cannot read " + file);
    if (a.compare(0, length, b, 0, length) != 0)
      throw TBenchError(std::string(who) + " wrote other bytes than served in the MiB at " +
                        std::to_string(at >> 20));
  }
}

// A port that nobody listens on now: the kernel's pick for a socket bound and closed again.
int free_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof address;
  ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size);
  ::close(fd);
  return ntohs(address.sin_port);
}

bool accepts(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(port);
  const bool connected = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  ::close(fd);
  return connected;
}

bool installed(const char* program) {
  return std::system(("command -v " + std::string(program) + " >/dev/null 2>&1").c_str()) == 0;
}

// A folder of its own for the fetched files, gone with the benchmark.
struct TScratch {
  std::filesystem::path folder =
      std::filesystem::temp_directory_path() / ("clipwell-bench-" + std::to_string(getpid()));
  int runs = 0;
  TScratch() { std::filesystem::create_directories(folder); }
  ~TScratch() { std::filesystem::remove_all(folder); }
  // Each run writes a fresh file: truncating the last run's file would wait for its write-back.
  std::string fresh_file() {
    std::filesystem::remove_all(folder);
    std::filesystem::create_directories(folder);
    return (folder / ("body" + std::to_string(++runs))).string();
  }
};

// nginx in the foreground, one process, everything under prefix; serves prefix/www, holding
// each connection to rate (limit_rate's syntax, "4m").
struct TNginx {
  pid_t pid = -1;
  int port = 0;
  TNginx(const std::filesystem::path& prefix, const std::string& rate) {
    port = free_port();
    std::filesystem::create_directories(prefix / "logs");
    const std::string p = prefix.string();
    std::ofstream(prefix / "nginx.conf")
        << "daemon off; master_process off; worker_processes 1;\n"
        << "pid " << p << "/nginx.pid; error_log " << p << "/logs/error.log;\n"
        << "events { worker_connections 64; }\n"
        << "http { access_log off; sendfile on;\n"
        << "  client_body_temp_path " << p << "/body; proxy_temp_path " << p << "/proxy;\n"
        << "  fastcgi_temp_path " << p << "/fastcgi; uwsgi_temp_path " << p << "/uwsgi;\n"
        << "  scgi_temp_path " << p << "/scgi;\n"
        << "  server { listen 127.0.0.1:" << port << "; root " << p << "/www;\n"
        << "    location / { limit_rate " << rate << "; } } }\n";
    pid = fork();
    if (pid == 0) {
      execlp("nginx", "nginx", "-p", p.c_str(), "-c", (p + "/nginx.conf").c_str(), "-e",
             (p + "/logs/error.log").c_str(), nullptr);
      _exit(127);
    }
    // Ready once it accepts a connection; five seconds at most.
    for (int tries = 0; !accepts(port); ++tries) {
      if (::waitpid(pid, nullptr, WNOHANG) == pid) pid = -1;
      if (pid == -1 || tries == 50) {
        std::ifstream log(prefix / "logs" / "error.log");
        const std::string said((std::istreambuf_iterator<char>(log)),
                               std::istreambuf_iterator<char>());
        stop();
        throw TBenchError("nginx did not start on port " + std::to_string(port) + ": " + said);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  }
  ~TNginx() { stop(); }
  void stop() {
    if (pid == -1) return;
    ::kill(pid, SIGTERM);
    ::waitpid(pid, nullptr, 0);
    pid = -1;
  }
};

void report(const char* who, std::int64_t size, const TRun& run) {
  std::printf("%-10s %8.1f MiB  %7.3f s  %8.1f MiB/s  peak %6.1f MiB\n", who, size / 1048576.0,
              run.seconds, size / 1048576.0 / run.seconds, run.peak_kib / 1024.0);
}

// The median's line, then every run's time, in the order they ran.
void report(const char* who, std::int64_t size, const std::vector<TRun>& runs) {
  report(who, size, median(runs));
  std::printf("%-10s   runs:", "");
  for (const TRun& run : runs) std::printf(" %.3f", run.seconds);
  std::printf(" s\n");
}

void ratio(const char* what, double value, std::optional<double> target) {
  if (target)
    std::printf("  %-14s %5.2f  (target at most %.2f)\n", what, value, *target);
  else
    std::printf("  %-14s %5.2f  (for reference)\n", what, value);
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
  const auto prefix =
      std::filesystem::temp_directory_path() / ("clipwell-nginx-" + std::to_string(getpid()));
  // The served body goes with the benchmark, however it ends.
  struct TGone {
    std::filesystem::path folder;
    ~TGone() { std::filesystem::remove_all(folder); }
  } gone{prefix};
  for (const THeld& held : bodies) {
    std::filesystem::remove_all(prefix);
    std::filesystem::create_directories(prefix / "www");
    const std::int64_t size = std::int64_t{held.mib} << 20;
    const auto served = prefix / "www" / "video.flv";
    write_body(served, size);
    std::vector<TRun> stage, aria2c, curl;
    {
      const TNginx nginx(prefix, std::to_string(held.rate_mib) + "m");
      const std::string url = "http://127.0.0.1:" + std::to_string(nginx.port) + "/video.flv";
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
