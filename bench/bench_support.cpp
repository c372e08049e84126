/*
 * Times child processes, makes and checks the bodies they fetch, runs a private nginx and prints
 * the figures. A command goes through fork, exec and wait4 and comes back as a TRun, which the
 * median and the printing functions take on. Failures along the way are thrown as TBenchError, so
 * destructors stop nginx and delete the folders while the stack unwinds. TShownStage is apart from
 * this: it runs inside the child process being measured and drives the transfer there.
 */
#include "bench_support.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <random>
#include <string_view>
#include <system_error>
#include <thread>

#include "download/file_stream.h"
#include "http/session.h"
#include "job/job.h"
#include "resolve/ytdlp.h"

namespace clipwell::bench {

namespace {

// A port that nobody listens on now: the kernel's pick for a socket bound and closed again.
int free_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  // The port stays zero here, which makes bind choose one; getsockname then writes the choice back
  // into the same structure.
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof address;
  ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size);
  ::close(fd);
  return ntohs(address.sin_port);
}

// A completed TCP handshake is the whole test: no request is sent, and a refused connection gives
// false.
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

// The platform is chosen before the application is made.
int& offscreen(int& argc) {
  // Called from the initializer of m_application, so the variable is set before QApplication's
  // constructor reads it. The reference is passed through because QApplication keeps referring to
  // argc.
  qputenv("QT_QPA_PLATFORM", "offscreen");
  return argc;
}

}  // namespace

std::vector<std::string> clean_environment() {
  // This process's own without a proxy variable, as yt-dlp gets it on the job's road.
  std::vector<std::string> pairs;
  for (const QString& pair : ytdlp_environment({}).toStringList())
    pairs.push_back(pair.toStdString());
  // Tools differ in which spelling they read, so both are set.
  pairs.push_back("no_proxy=*");
  pairs.push_back("NO_PROXY=*");
  return pairs;
}

TRun run(const std::vector<std::string>& command, TOutput output) {
  // Everything the child needs is made before the fork: the parent may have threads.
  std::vector<std::string> environment = clean_environment(), arguments = command;
  // These pointers lead into the strings of environment and arguments, so neither vector may
  // change before the exec. Both arrays end in a null pointer, as exec requires.
  std::vector<char*> env, args;
  for (std::string& pair : environment) env.push_back(pair.data());
  env.push_back(nullptr);
  for (std::string& argument : arguments) args.push_back(argument.data());
  args.push_back(nullptr);
  const auto start = std::chrono::steady_clock::now();
  const pid_t child = fork();
  if (child == 0) {
    if (output == TOutput::discarded) {
      const int null = ::open("/dev/null", O_WRONLY);
      // The child leaves by _exit, so it neither flushes stdio buffers copied from the parent nor
      // runs the parent's destructors.
      if (null == -1 || ::dup2(null, STDOUT_FILENO) == -1) _exit(126);
    }
    execvpe(args[0], args.data(), env.data());
    // Reached only when the exec failed; the status check in the parent turns it into a
    // TBenchError.
    _exit(127);
  }
  int status = 0;
  rusage usage{};
  // wait4 reaps this one child and hands over its resource usage too; Linux gives ru_maxrss in
  // KiB, the unit of peak_kib.
  wait4(child, &status, 0, &usage);
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  // A child killed by a signal has no exit code, so WIFEXITED must be asked first.
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    std::string line;
    for (const auto& argument : command) line += " " + argument;
    throw TBenchError("a run failed:" + line);
  }
  return {seconds, usage.ru_maxrss};
}

// Sorts its own copy, so the caller's runs keep their order for printing. The list must not be
// empty; of three runs it picks index 1, and the peak memory returned belongs to that same run.
TRun median(std::vector<TRun> runs) {
  std::sort(runs.begin(), runs.end(),
            [](const TRun& a, const TRun& b) { return a.seconds < b.seconds; });
  return runs[runs.size() / 2];
}

void check_size(const std::string& file, std::int64_t size, const char* who) {
  if (std::filesystem::file_size(file) != static_cast<std::uintmax_t>(size))
    throw TBenchError(std::string(who) + " wrote " +
                      std::to_string(std::filesystem::file_size(file)) + " bytes, not " +
                      std::to_string(size));
}

void write_body(const std::filesystem::path& file, std::int64_t size) {
  // Seeded with the size, so the same size gives the same body again.
  std::mt19937_64 bits(size);
  std::vector<std::uint64_t> block(1 << 17);
  std::ofstream out(file, std::ios::binary);
  for (std::int64_t at = 0; at < size; at += static_cast<std::int64_t>(block.size() * 8)) {
    for (auto& word : block) word = bits();
    // A block is 131072 words of 8 bytes, 1 MiB; the last write is cut to what remains, so 2.5 MiB
    // goes out as 1, 1 and 0.5.
    out.write(reinterpret_cast<const char*>(block.data()),
              std::min<std::int64_t>(size - at, block.size() * 8));
  }
  // Closing first hands the stream's buffer to the kernel, where fsync can reach it; a failed
  // close shows in the test of out below.
  out.close();
  // On disk before the first run, which would pay for its write-back alone otherwise.
  const int fd = ::open(file.c_str(), O_RDONLY);
  const bool synced = fd != -1 && ::fsync(fd) == 0;
  if (fd != -1) ::close(fd);
  if (!out || !synced) throw TBenchError("cannot write " + file.string());
}

void check_same(const std::string& file, const std::filesystem::path& served, const char* who) {
  const auto size = static_cast<std::int64_t>(std::filesystem::file_size(served));
  // With equal sizes settled first, both files can be read in steps of the same length.
  check_size(file, size, who);
  std::ifstream got(file, std::ios::binary), want(served, std::ios::binary);
  std::string a(1 << 20, '\0'), b(1 << 20, '\0');
  for (std::int64_t at = 0; at < size; at += static_cast<std::int64_t>(a.size())) {
    const auto length = std::min<std::int64_t>(size - at, a.size());
    if (!got.read(a.data(), length) || !want.read(b.data(), length))
      throw TBenchError(std::string(who) + ": cannot read " + file);
    // Only length bytes count: after a short last read the buffers still hold older bytes behind
    // them.
    if (a.compare(0, length, b, 0, length) != 0)
      throw TBenchError(std::string(who) + " wrote other bytes than served in the MiB at " +
                        std::to_string(at >> 20));
  }
}

bool installed(const char* program) {
  const char* const path = std::getenv("PATH");
  std::string_view folders = path ? path : "";
  while (!folders.empty()) {
    // Without a colon, find gives npos, and min turns that into the rest of the string.
    const std::size_t colon = std::min(folders.find(':'), folders.size());
    const std::filesystem::path candidate =
        std::filesystem::path(folders.substr(0, colon).empty() ? "." : folders.substr(0, colon)) /
        program;
    std::error_code error;
    // Directories can pass the X_OK test as well, hence the check for a regular file.
    if (std::filesystem::is_regular_file(candidate, error) &&
        ::access(candidate.c_str(), X_OK) == 0)
      return true;
    // For "/usr/bin:/bin" the first step drops 9 characters; the second would drop 5 but is held
    // to the 4 left, which ends the loop.
    folders.remove_prefix(std::min(colon + 1, folders.size()));
  }
  return false;
}

TScratch::TScratch()
    : m_folder(std::filesystem::temp_directory_path() /
               ("clipwell-bench-" + std::to_string(getpid()))) {
  std::filesystem::create_directories(m_folder);
}

TScratch::~TScratch() { std::filesystem::remove_all(m_folder); }

// Deletes the whole folder, so the file of the previous call must be checked before the next call.
// Only a path is returned; the program being run creates the file.
std::string TScratch::fresh_file() {
  std::filesystem::remove_all(m_folder);
  std::filesystem::create_directories(m_folder);
  return (m_folder / ("body" + std::to_string(++m_runs))).string();
}

TNginx::TNginx(const std::filesystem::path& prefix, const std::string& rate) {
  m_port = free_port();
  std::filesystem::create_directories(prefix / "logs");
  const std::string p = prefix.string();
  // The temporary stream closes at the end of this statement, so the configuration is complete
  // before the fork. With daemon and master process off, the forked child is itself the server,
  // and m_pid is the process to stop.
  std::ofstream(prefix / "nginx.conf")
      << "daemon off; master_process off; worker_processes 1;\n"
      << "pid " << p << "/nginx.pid; error_log " << p << "/logs/error.log;\n"
      << "events { worker_connections 64; }\n"
      << "http { access_log off; sendfile on;\n"
      << "  client_body_temp_path " << p << "/body; proxy_temp_path " << p << "/proxy;\n"
      << "  fastcgi_temp_path " << p << "/fastcgi; uwsgi_temp_path " << p << "/uwsgi;\n"
      << "  scgi_temp_path " << p << "/scgi;\n"
      << "  types { text/html html; video/mp4 mp4; }\n"
      << "  server { listen 127.0.0.1:" << m_port << "; root " << p << "/www;\n"
      << "    location / { limit_rate " << rate << "; }\n"
      << "    location /free/ { alias " << p << "/www/; } } }\n";
  m_pid = fork();
  if (m_pid == 0) {
    execlp("nginx", "nginx", "-p", p.c_str(), "-c", (p + "/nginx.conf").c_str(), "-e",
           (p + "/logs/error.log").c_str(), nullptr);
    _exit(127);
  }
  // Ready once it accepts a connection; five seconds at most.
  for (int tries = 0; !accepts(m_port); ++tries) {
    // An nginx that has already exited is reaped here, and -1 keeps stop() from signalling a
    // process ID no longer its own.
    if (::waitpid(m_pid, nullptr, WNOHANG) == m_pid) m_pid = -1;
    if (m_pid == -1 || tries == 50) {
      std::ifstream log(prefix / "logs" / "error.log");
      const std::string said((std::istreambuf_iterator<char>(log)),
                             std::istreambuf_iterator<char>());
      // The destructor does not run when a constructor throws, so a server still alive must be
      // stopped here.
      stop();
      throw TBenchError("nginx did not start on port " + std::to_string(m_port) + ": " + said);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
}

TNginx::~TNginx() { stop(); }

// Waits for the exit, so nginx is gone when the caller deletes or rewrites the prefix. A second
// call does nothing.
void TNginx::stop() {
  if (m_pid == -1) return;
  ::kill(m_pid, SIGTERM);
  ::waitpid(m_pid, nullptr, 0);
  m_pid = -1;
}

// A 64 MiB body fetched in 4 seconds prints 16.0 MiB/s.
void report(const char* who, std::int64_t size, const TRun& run) {
  std::printf("%-13s %8.1f MiB  %7.3f s  %8.1f MiB/s  peak %6.1f MiB\n", who, size / 1048576.0,
              run.seconds, size / 1048576.0 / run.seconds, run.peak_kib / 1024.0);
}

void report(const char* who, std::int64_t size, const std::vector<TRun>& runs) {
  report(who, size, median(runs));
  std::printf("%-13s   runs:", "");
  for (const TRun& run : runs) std::printf(" %.3f", run.seconds);
  std::printf(" s\n");
}

// The target is only printed beside the value; missing it does not fail the benchmark.
void ratio(const char* what, double value, std::optional<double> target) {
  if (target)
    std::printf("  %-16s %5.2f  (target at most %.2f)\n", what, value, *target);
  else
    std::printf("  %-16s %5.2f  (for reference)\n", what, value);
}

TShownStage::TShownStage(int& argc, char** argv)
    : m_application(offscreen(argc), argv), m_progress(m_form) {
  m_form.show();
  // Handles the events that showing the window has queued, before a transfer begins.
  QApplication::processEvents();
}

std::unique_ptr<THttpClient> TShownStage::session() {
  // The session gets a pointer into m_control, so it should be destroyed before this stage.
  return make_session({}, &m_control.ending_signal());
}

TTransferOutcome TShownStage::transfer(THttpClient& client, const std::string& address,
                                       const std::string& link, const std::string& file) {
  TFileStream stream(file);
  return transfer_stream(client, m_control, m_progress, address, link, stream);
}

// The "stage" mode turns false into exit code 1, which run() reports as a failed run.
bool TShownStage::shown() const { return !m_form.MainStatusBar->size_panel()->text().isEmpty(); }

// Only names the folder; it is created by those who fill it.
TNginxPrefix::TNginxPrefix()
    : folder(std::filesystem::temp_directory_path() /
             ("clipwell-nginx-" + std::to_string(::getpid()))) {}

TNginxPrefix::~TNginxPrefix() {
  // The error code overload does not throw on a failed removal, which in a destructor would end
  // the program.
  std::error_code error;
  std::filesystem::remove_all(folder, error);
}

}  // namespace clipwell::bench
