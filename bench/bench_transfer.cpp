// Transfer speed and memory on a loopback server, next to the curl command-line tool fetching
// the same body from the same server:
//   - "client": clipwell's HTTP client alone, a GET into a file;
//   - "stage": the download job's transfer stage as the user runs it, with the progress display
//     (the status bar's updates) of a shown main window on Qt's offscreen platform;
//   - "broken": the stage again, from a server that resets the connection after every tenth of
//     the body and answers the Range request that follows, against the unbroken stage;
//   - "held back": a 64 MiB body from nginx holding each connection to 4 MiB/s (limit_rate 4m),
//     fetched by the stage, by curl and by aria2c with four connections (-x4 -s4). nginx runs
//     from a private prefix and configuration in a temporary folder, on 127.0.0.1 and a free
//     port; the run is left out when nginx or aria2c is not installed.
//
//   bench_transfer [MiB]     (default 256)
//
// Every run is a fresh process of its own (curl, or this program in its "fetch" mode), so its
// time includes its start and its peak memory is its own.

#include <netinet/in.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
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

bool installed(const char* program) {
  return std::system(("command -v " + std::string(program) + " >/dev/null 2>&1").c_str()) == 0;
}

// nginx in the foreground, one process, everything under prefix; serves prefix/www.
struct TNginx {
  pid_t pid = -1;
  int port = 0;
  TNginx(const std::filesystem::path& prefix) {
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
        << "    location / { limit_rate 4m; } } }\n";
    pid = fork();
    if (pid == 0) {
      execlp("nginx", "nginx", "-p", p.c_str(), "-c", (p + "/nginx.conf").c_str(), "-e",
             (p + "/logs/error.log").c_str(), nullptr);
      _exit(127);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
  }
  ~TNginx() {
    ::kill(pid, SIGTERM);
    ::waitpid(pid, nullptr, 0);
  }
};

void report(const char* who, std::int64_t size, const TRun& run) {
  std::printf("%-10s %8.1f MiB  %7.3f s  %8.1f MiB/s  peak %6.1f MiB\n", who, size / 1048576.0,
              run.seconds, size / 1048576.0 / run.seconds, run.peak_kib / 1024.0);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4 && std::string(argv[1]) == "client")
    return fetch_with_clipwell(argc, argv, argv[2], argv[3]);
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

  // A server that holds each connection back: more connections, more speed.
  if (!installed("nginx") || !installed("aria2c")) {
    std::printf("held back: left out (nginx and aria2c are needed)\n");
    return 0;
  }
  const auto prefix =
      std::filesystem::temp_directory_path() / ("clipwell-nginx-" + std::to_string(getpid()));
  std::filesystem::create_directories(prefix / "www");
  constexpr std::int64_t held_size = std::int64_t{64} << 20;
  {
    std::ofstream body(prefix / "www" / "video.flv", std::ios::binary);
    for (std::int64_t at = 0; at < held_size; at += static_cast<std::int64_t>(block.size()))
      body << block;
  }
  TRun held_curl{1e9, 0}, held_aria{1e9, 0}, held_stage{1e9, 0};
  {
    const TNginx nginx(prefix);
    const std::string url = "http://127.0.0.1:" + std::to_string(nginx.port) + "/video.flv";
    for (int round = 0; round < 2; ++round) {
      held_stage = best(held_stage, run({self, "stage", url, fresh_file()}));
      if (std::filesystem::file_size(folder / ("body" + std::to_string(runs))) !=
          static_cast<std::uintmax_t>(held_size))
        return 1;
      held_curl = best(held_curl, run({"curl", "-s", "-o", fresh_file(), url}));
      const std::filesystem::path aria_file = fresh_file();
      held_aria = best(
          held_aria,
          run({"aria2c", "-q", "-x4", "-s4", "--file-allocation=none", "--allow-overwrite=true",
               "-d", aria_file.parent_path().string(), "-o", aria_file.filename().string(), url}));
    }
  }
  std::filesystem::remove_all(prefix);
  std::filesystem::remove_all(folder);
  report("held curl", held_size, held_curl);
  report("held aria2", held_size, held_aria);
  report("held stage", held_size, held_stage);
  std::printf("time ratio held stage/curl:   %.2f (target at most 0.35)\n",
              held_stage.seconds / held_curl.seconds);
  std::printf("time ratio held stage/aria2c: %.2f (target at most 1.10)\n",
              held_stage.seconds / held_aria.seconds);
  return 0;
}
