#pragma once
// A yt-dlp release as the project publishes one, made here and served on 127.0.0.1: the
// zipimport build of Debian's own yt-dlp under a version of the test's choosing, its
// SHA2-256SUMS, and a binary detached signature by a key that the test makes with gpg.

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "script_server.h"
#include "temp_folder.h"

namespace clipwell::test {

// Debian's yt-dlp package folder, from which the releases are made.
inline constexpr const char* debian_ytdlp_package = "/usr/lib/python3/dist-packages/yt_dlp";

// The bytes of a zipimport build of Debian's yt-dlp that says version: made once per version,
// in the folder the build names, and taken from there by every test of the run. Empty when it
// could not be made (the failure is printed).
std::string ytdlp_build(const std::string& version);

// The SHA-256 of bytes, in lower-case hex, as sha256sum says it.
std::string sha256_hex(const std::string& bytes);

// An OpenPGP key of the test's own, in a GNUPGHOME of its own, removed with its agent.
class TSigningKey {
 public:
  explicit TSigningKey(const std::string& name);
  ~TSigningKey();
  TSigningKey(const TSigningKey&) = delete;
  TSigningKey& operator=(const TSigningKey&) = delete;

  bool made() const { return m_made; }
  // The public key, armored, in a file.
  std::string public_key_file() const { return (m_folder / "public.asc").string(); }
  // A binary detached signature of data, as the project signs SHA2-256SUMS.
  std::string sign(const std::string& data) const;

 private:
  std::string gpg() const;
  TTempFolder m_folder;
  bool m_made = false;
};

// The release's sums: one line per file, "<digest>  <name>", as the project writes them.
std::string sums_of(const std::vector<std::pair<std::string, std::string>>& files);

// The releases folder at /releases/latest/download/, which answers each file with a redirect to
// /releases/download/assets/<file>, as GitHub answers with its file store. A test may put its
// own answer at either of those paths.
class TReleaseSite {
 public:
  using THandler = std::function<void(const TRequest&, TConnection&)>;
  // The release of that version, summed and signed by the key.
  TReleaseSite(const std::string& version, const TSigningKey& key);

  std::string address() const { return m_server.url(latest); }
  std::uint16_t port() const { return m_server.port(); }
  // Answers the path (a whole path, "/releases/...") with handler from now on.
  void answer(const std::string& path, THandler handler);
  // Answers the path with a 200 of these bytes.
  void serve(const std::string& path, std::string bytes);
  // The file at its asset path, answered with a 200 of these bytes.
  void serve_file(const std::string& file, std::string bytes) {
    serve(assets + file, std::move(bytes));
  }
  const std::string& release() const { return m_release; }
  const std::string& sums() const { return m_sums; }
  // How often the asset path of the file was asked for.
  int asked_for(const std::string& file) const;
  std::vector<TRequest> requests() const { return m_server.requests(); }

  static constexpr const char* latest = "/releases/latest/download/";
  static constexpr const char* assets = "/releases/download/assets/";

 private:
  void handle(const TRequest& request, TConnection& connection);
  std::string m_release;
  std::string m_sums;
  mutable std::mutex m_mutex;
  std::map<std::string, THandler> m_handlers;
  TScriptServer m_server;
};

// An answer that never ends: chunks of a body for as long as the peer reads them (at most a
// bound far past every cap, so that a test that fails never hangs).
void serve_endless(TConnection& connection);

// A program run to its end, its output and error output taken into files.
struct TRunOutcome {
  int exit_code = -1;  // -1: it did not end by itself within the bound
  std::string output;
  std::string errors;
};

class TProgramRun {
 public:
  // Starts the program with this process's environment, where changes set a variable to a value
  // or, with none, remove it.
  TProgramRun(const std::vector<std::string>& command,
              const std::map<std::string, std::optional<std::string>>& changes);
  ~TProgramRun();
  TProgramRun(const TProgramRun&) = delete;
  TProgramRun& operator=(const TProgramRun&) = delete;

  pid_t pid() const { return m_pid; }
  // Waits for its end, at most the bound; one still running then is killed.
  TRunOutcome wait(std::chrono::milliseconds bound = std::chrono::minutes(5));
  void kill();

 private:
  TTempFolder m_folder;
  pid_t m_pid = -1;
  std::optional<int> m_status;
};

// True while the process waits for a lock that another holds (a blocked flock in /proc/locks).
bool waits_for_lock(pid_t pid);

}  // namespace clipwell::test
