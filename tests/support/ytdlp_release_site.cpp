/*
 * Builds, signs and serves a yt-dlp release over local HTTP, and runs programs against it under a
 * time limit. The release bytes come from a cached build, their digests go into a sums text, and
 * the key signs exactly that text. Requests are answered from a map of path to handler, which
 * tests may change while the server runs. TProgramRun is independent of the site: it spawns a
 * process, polls for its end and hands back what it wrote.
 */
#include "ytdlp_release_site.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QCryptographicHash>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <regex>
#include <sstream>
#include <thread>

#include "media.h"
#include "process.h"

namespace clipwell::test {

namespace {

// Makes one shell word of any text. A single quote closes the quoting, is added escaped and
// reopens it: it's becomes 'it'\''s'.
std::string quoted(const std::string& text) {
  std::string out = "'";
  for (const char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

// Debian's yt-dlp version, which names the builds made from it: a new package makes new ones.
std::string debian_version() {
  const std::string text = read_file(std::filesystem::path(debian_ytdlp_package) / "version.py");
  std::smatch match;
  if (std::regex_search(text, match, std::regex("__version__ = '([^']*)'"))) return match[1];
  return "unknown";
}

}  // namespace

std::string ytdlp_build(const std::string& version) {
  // Threads of this process take turns here; the pid in the stage name separates processes that
  // build at the same time.
  static std::mutex mutex;
  const std::lock_guard lock(mutex);
  const std::filesystem::path cache = YTDLP_RELEASE_CACHE;
  const std::filesystem::path made = cache / ("yt-dlp-" + version + "-from-" + debian_version());
  // The file name carries both versions, so a hit needs no further check, and a change of either
  // leads to a new build.
  if (std::filesystem::exists(made)) return read_file(made);
  std::filesystem::create_directories(cache);
  // Suites run side by side: each builds under a name of its own and renames it into place.
  const std::string stage = (cache / ("stage-" + std::to_string(::getpid()))).string();
  const std::string zip = stage + ".pyz";
  // Works on a copy, so the installed package stays as it is. The archive lies beside the stage
  // folder, not inside it, so zipapp does not pack it into itself. With set -e a failed step ends
  // the script before the move, and the final word is printed only once the move has succeeded.
  const std::string script =
      "set -e; rm -rf " + quoted(stage) + "; mkdir -p " + quoted(stage) + "; cp -r " +
      quoted(debian_ytdlp_package) + " " + quoted(stage + "/yt_dlp") + "; find " + quoted(stage) +
      " -name __pycache__ -prune -exec rm -rf {} +; sed -i \"s/^__version__ = .*/__version__ = '" +
      version + "'/\" " + quoted(stage + "/yt_dlp/version.py") +
      "; printf 'import yt_dlp\\n\\nif __name__ == \"__main__\":\\n    yt_dlp.main()\\n' > " +
      quoted(stage + "/__main__.py") + "; python3 -m zipapp " + quoted(stage) + " -o " +
      quoted(zip) + " -p '/usr/bin/env python3' -c; rm -rf " + quoted(stage) + "; mv " +
      quoted(zip) + " " + quoted(made.string()) + " && echo made";
  const std::string said = run_command("(" + script + ") 2>&1");
  if (said.find("made") == std::string::npos) {
    std::cerr << "the yt-dlp build " << version << " could not be made: " << said << "\n";
    return {};
  }
  return read_file(made);
}

std::string sha256_hex(const std::string& bytes) {
  return QCryptographicHash::hash(QByteArray::fromStdString(bytes), QCryptographicHash::Sha256)
      .toHex()
      .toStdString();
}

TSigningKey::TSigningKey(const std::string& name) {
  // gpg wants its home for the user alone.
  std::filesystem::permissions(m_folder.path(), std::filesystem::perms::owner_all);
  // The empty passphrase and batch mode let gpg make the key without asking anyone. The export
  // runs only if the key was made.
  const std::string said = run_command(
      gpg() + " --passphrase '' --quick-gen-key " +
      quoted(name + " <" + name + "@clipwell.example>") + " ed25519 sign never 2>&1 && " + gpg() +
      " --armor --export > " + quoted(public_key_file()) + " && echo made");
  // The size check also rejects an export that reported success but left next to nothing in the
  // file.
  m_made = said.find("made") != std::string::npos && read_file(public_key_file()).size() > 100;
  if (!m_made) std::cerr << "the key " << name << " could not be made: " << said << "\n";
}

// Runs before m_folder is destroyed, so the home still exists when gpgconf looks for its agent.
TSigningKey::~TSigningKey() {
  // The agent that gpg started for this home ends with it.
  run_command("gpgconf --homedir " + quoted(m_folder.str()) + " --kill gpg-agent 2>&1");
}

std::string TSigningKey::gpg() const {
  // Loopback mode makes gpg take the passphrase from the command line instead of opening a
  // pinentry dialog.
  return "gpg --homedir " + quoted(m_folder.str()) + " --batch --pinentry-mode loopback";
}

std::string TSigningKey::sign(const std::string& data) const {
  const std::filesystem::path file = m_folder / "signed";
  const std::filesystem::path signature = m_folder / "signed.sig";
  write_file(file, data);
  // Without this, a failed signing would return the signature of the previous data. Calls on one
  // key share these two files and must not overlap.
  std::filesystem::remove(signature);
  run_command(gpg() + " --passphrase '' --yes --detach-sign -o " + quoted(signature.string()) +
              " " + quoted(file.string()) + " 2>&1");
  return read_file(signature);
}

std::string sums_of(const std::vector<std::pair<std::string, std::string>>& files) {
  std::string sums;
  for (const auto& [name, bytes] : files) sums += sha256_hex(bytes) + "  " + name + "\n";
  return sums;
}

// m_server is the last member declared, so the map and mutex that handle uses exist before it
// starts and outlive it. A request that comes before its path is registered gets a 404.
TReleaseSite::TReleaseSite(const std::string& version, const TSigningKey& key)
    : m_release(ytdlp_build(version)),
      m_server([this](const TRequest& request, TConnection& c) { handle(request, c); }) {
  // The other files of a release, as the project lists them beside the zipimport build.
  m_sums = sums_of({{"yt-dlp", m_release},
                    {"yt-dlp.exe", "not this one"},
                    {"yt-dlp_linux", "nor this one"},
                    {"yt-dlp.tar.gz", "nor the source"}});
  for (const char* file : {"yt-dlp", "SHA2-256SUMS", "SHA2-256SUMS.sig"}) {
    // Captured by value below, because the handler is called long after this loop iteration has
    // ended.
    const std::string asset = std::string(assets) + file;
    answer(std::string(latest) + file, [asset](const TRequest&, TConnection& c) {
      c.reply("302 Found", "", {"Location: " + asset});
    });
  }
  serve_file("yt-dlp", m_release);
  serve_file("SHA2-256SUMS", m_sums);
  // The signature covers these exact bytes: a test that serves other sums must also serve a new
  // signature if it is to match.
  serve_file("SHA2-256SUMS.sig", key.sign(m_sums));
}

// Replaces an earlier handler for the same path. The lock is needed because requests may be
// looking up the map at the same time.
void TReleaseSite::answer(const std::string& path, THandler handler) {
  const std::lock_guard lock(m_mutex);
  m_handlers[path] = std::move(handler);
}

void TReleaseSite::serve(const std::string& path, std::string bytes) {
  answer(path, [bytes = std::move(bytes)](const TRequest&, TConnection& c) {
    c.reply("200 OK", bytes, {"Content-Type: application/octet-stream"});
  });
}

// Redirects are not counted: fetching yt-dlp through the latest folder makes two requests but adds
// one here.
int TReleaseSite::asked_for(const std::string& file) const {
  int asked = 0;
  for (const TRequest& request : m_server.requests())
    asked += request.path() == std::string(assets) + file ? 1 : 0;
  return asked;
}

void TReleaseSite::handle(const TRequest& request, TConnection& connection) {
  // The handler is copied under the lock and called after its release, so a slow one does not hold
  // up other requests or answer(), and a handler may itself call answer().
  THandler handler;
  {
    const std::lock_guard lock(m_mutex);
    const auto it = m_handlers.find(request.path());
    if (it != m_handlers.end()) handler = it->second;
  }
  if (handler)
    handler(request, connection);
  else
    connection.reply("404 Not Found", "no such file");
}

void serve_endless(TConnection& connection) {
  if (!connection.send("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n")) return;
  // Built once and sent again and again; the loop ends at the first send that fails, as when the
  // peer has gone.
  const std::string block = chunked({std::string(64 * 1024, 'y')}, false);
  // 1 GiB at most, far past the 64 MiB that any file of a release may take.
  for (int sent = 0; sent < 16384 && connection.send(block); ++sent) {
  }
  connection.close();
}

TProgramRun::TProgramRun(const std::vector<std::string>& command,
                         const std::map<std::string, std::optional<std::string>>& changes) {
  const TSpawnLists lists(command, changes);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // Files rather than pipes, so that a program with much to say never blocks on a full pipe while
  // nobody reads.
  const std::string output = (m_folder / "output").string();
  const std::string errors = (m_folder / "errors").string();
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, output.c_str(), O_WRONLY | O_CREAT, 0600);
  posix_spawn_file_actions_addopen(&actions, 2, errors.c_str(), O_WRONLY | O_CREAT, 0600);
  // posix_spawn does not search PATH, so the first word of the command must be a path. After a
  // failure the pid stays -1, and wait() returns at once with exit code -1.
  if (::posix_spawn(&m_pid, lists.arguments()[0], &actions, nullptr, lists.arguments(),
                    lists.environment()) != 0)
    m_pid = -1;
  posix_spawn_file_actions_destroy(&actions);
}

TProgramRun::~TProgramRun() {
  if (m_pid > 0 && !m_status) kill();
}

void TProgramRun::kill() {
  // Once m_status is set the process has been reaped and its pid may belong to another, so no
  // signal may be sent to it.
  if (m_pid <= 0 || m_status) return;
  ::kill(m_pid, SIGKILL);
  // Reaping after the signal leaves no zombie and records the status, which turns later calls into
  // no-ops.
  int status = 0;
  ::waitpid(m_pid, &status, 0);
  m_status = status;
}

TRunOutcome TProgramRun::wait(std::chrono::milliseconds bound) {
  TRunOutcome outcome;
  const auto until = std::chrono::steady_clock::now() + bound;
  while (m_pid > 0 && !m_status && std::chrono::steady_clock::now() < until) {
    int status = 0;
    if (::waitpid(m_pid, &status, WNOHANG) == m_pid)
      m_status = status;
    else
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // Noted before kill(), which sets m_status as well and would make a program stopped at the bound
  // look as if it had ended by itself.
  const bool ended = m_status.has_value();
  kill();
  // A program that died by a signal has no exit code and keeps the -1, just like one that ran out
  // of time.
  if (ended && WIFEXITED(*m_status)) outcome.exit_code = WEXITSTATUS(*m_status);
  outcome.output = read_file(m_folder / "output");
  outcome.errors = read_file(m_folder / "errors");
  return outcome;
}

bool waits_for_lock(pid_t pid) {
  std::ifstream locks("/proc/locks");
  for (std::string line; std::getline(locks, line);) {
    // "1: -> FLOCK  ADVISORY  WRITE 1234 00:2f:5678 0 EOF": a waiter, and its process.
    std::istringstream fields(line);
    std::string slot, arrow, kind, advisory, mode;
    pid_t holder = 0;
    // A line for a held lock has no arrow, so its fields shift by one and the second reads
    // "FLOCK", which fails the arrow test. In a waiter's line the number is the pid of the process
    // that waits.
    if (fields >> slot >> arrow >> kind >> advisory >> mode >> holder && arrow == "->" &&
        kind == "FLOCK" && holder == pid)
      return true;
  }
  return false;
}

}  // namespace clipwell::test
