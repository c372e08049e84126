#include "resolve/ytdlp_release.h"

#include <fcntl.h>
#include <sodium.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QByteArray>
#include <QStandardPaths>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "download/save_folder.h"
#include "download/working_folder.h"
#include "download/working_name.h"
#include "http/address.h"
#include "http/fetch.h"
#include "http/http_client.h"
#include "http/outcome.h"
#include "process/child_run.h"
#include "text/text.h"

namespace clipwell {

namespace {

// A line of what a server or a helper said, as a message shows it.
std::string shown_line(std::string_view line) { return text_shown_line(line, 300); }

// Bounds that a correct run never reaches: a helper program's whole run and its answer, and a
// server's silence in the middle of a file.
constexpr std::chrono::seconds helper_time_limit{120};
constexpr std::size_t helper_output_cap = 64 * 1024;
constexpr std::chrono::seconds fetch_stall_limit{60};

// The names inside the working folder and the data folder.
constexpr const char* keyring_file = "release-key.gpg";
constexpr const char* lock_file = ".lock";

// A refusal worded for the user, as it stands; other failures get their context added.
class TRefused : public TFailure {
 public:
  using TFailure::TFailure;
};
// The stop signal was raised.
class TStopped {};

std::string one_line(std::string text) {
  text = text_replace_all(text, "\n", ": ");
  return shown_line(text);
}

std::string error_text(int number) { return std::strerror(number); }

class TDescriptor {
 public:
  explicit TDescriptor(int fd = -1) : m_fd(fd) {}
  ~TDescriptor() {
    if (m_fd >= 0) ::close(m_fd);
  }
  TDescriptor(const TDescriptor&) = delete;
  TDescriptor& operator=(const TDescriptor&) = delete;
  int get() const { return m_fd; }

 private:
  int m_fd;
};

// ---- Helper programs: gpgv and python3 ----

struct THelperAnswer {
  bool exited = false;  // it ran and ended by itself, with exit_code
  int exit_code = -1;
  std::string output;      // its standard output, up to a bound
  std::string error_line;  // the last line of its error output
  std::string failure;     // why it did not run to its end, when it did not
};

// The one place where this module starts a program: with standard input from the null device,
// in the folder behind the descriptor (-1: this one), ended at the stop signal or the bound.
THelperAnswer run_helper(const std::string& program, const std::vector<std::string>& arguments,
                         int folder, TStopSignal* stop) {
  THelperAnswer answer;
  TChildRun run({.program = program, .arguments = arguments, .folder = folder});
  run.on_output([&](std::string_view bytes) { answer.output.append(bytes); });
  const TChildRun::TResult result =
      run.run({.stop = stop, .time_limit = helper_time_limit, .output_limit = helper_output_cap});
  answer.error_line = result.error_line;
  switch (result.end) {
    case TChildRun::TEnd::exited:
      answer.exited = true;
      answer.exit_code = result.exit_code;
      break;
    case TChildRun::TEnd::stopped:
      throw TStopped();
    case TChildRun::TEnd::not_started:
      answer.failure = "could not be started: " + result.start_error;
      break;
    case TChildRun::TEnd::timed_out:
    case TChildRun::TEnd::stalled:
      answer.failure = "gave no answer within " + std::to_string(helper_time_limit.count()) + " s";
      break;
    case TChildRun::TEnd::too_much_output:
    case TChildRun::TEnd::cut:
      answer.failure = "said more than " + std::to_string(helper_output_cap / 1024) + " KiB";
      break;
    case TChildRun::TEnd::crashed:
      answer.failure = "crashed";
      break;
  }
  if (result.left_running) answer.failure += "; it did not end when it was stopped";
  return answer;
}

std::string first_line(const std::string& text) {
  return shown_line(std::string_view(text).substr(0, text.find('\n')));
}

// The python3 that runs yt-dlp (the one its first line names through env): 3.10 or later.
std::string find_python(TStopSignal* stop) {
  const std::string needs =
      "yt-dlp runs on python3 3." + std::to_string(ytdlp_python_minor) + " or later, and ";
  const std::string python = QStandardPaths::findExecutable("python3").toLocal8Bit().toStdString();
  if (python.empty()) throw TRefused(needs + "there is no python3 on PATH");
  const THelperAnswer answer = run_helper(python, {"--version"}, -1, stop);
  // Pythons before 3.4 said their version on the error output.
  const std::string said = answer.output.empty() ? answer.error_line : first_line(answer.output);
  const std::optional<int> minor = answer.exited ? python3_minor(said) : std::nullopt;
  if (!minor)
    throw TRefused(needs + python + " does not say its version (" +
                   (answer.failure.empty() ? said : answer.failure) + ")");
  if (*minor < ytdlp_python_minor) throw TRefused(needs + python + " is " + said);
  return python;
}

// The version that the yt-dlp at name in the folder says when python runs it; empty when it
// says none.
std::string version_of(const std::string& python, int folder, const std::string& name,
                       TStopSignal* stop) {
  const THelperAnswer answer = run_helper(python, {"./" + name, "--version"}, folder, stop);
  const std::string version = first_line(answer.output);
  if (!answer.exited || answer.exit_code != 0 || !compare_ytdlp_versions(version, version))
    return {};
  return version;
}

// gpgv, with a keyring of the release key alone, on the two files in the working folder: the
// signature must be good and by that key.
void check_signature(const std::string& gpgv, int folder, TStopSignal* stop) {
  const THelperAnswer answer =
      run_helper(gpgv,
                 {"--status-fd", "1", "--keyring", std::string("./") + keyring_file,
                  ytdlp_signature_file, ytdlp_sums_file},
                 folder, stop);
  if (!answer.failure.empty()) throw TRefused("gpgv " + answer.failure);
  bool good = false, valid = false, bad = false, other_key = false;
  std::size_t from = 0;
  while (from < answer.output.size()) {
    std::size_t end = answer.output.find('\n', from);
    if (end == std::string::npos) end = answer.output.size();
    const std::string_view line = std::string_view(answer.output).substr(from, end - from);
    from = end + 1;
    good = good || line.starts_with("[GNUPG:] GOODSIG ");
    valid = valid || line.starts_with("[GNUPG:] VALIDSIG ");
    bad = bad || line.starts_with("[GNUPG:] BADSIG ");
    other_key = other_key || line.starts_with("[GNUPG:] NO_PUBKEY ");
  }
  if (answer.exit_code == 0 && good && valid && !bad) return;
  if (bad)
    throw TRefused(std::string("the signature of ") + ytdlp_sums_file +
                   " does not match it: it was altered after it was signed");
  if (other_key)
    throw TRefused(std::string(ytdlp_sums_file) +
                   " is signed by another key than the yt-dlp release key");
  throw TRefused(std::string(ytdlp_sums_file) + " carries no signature that gpgv accepts" +
                 (answer.error_line.empty() ? "" : " (gpgv: " + answer.error_line + ")"));
}

// ---- The data folder ----

std::string cannot_write(const std::string& path, int number) {
  return "clipwell's data folder " + path + " cannot be written (" + error_text(number) + ")";
}

// The folders above the data folder, made as XDG wants them when missing: for the user alone.
void make_parents(const std::filesystem::path& folder) {
  std::filesystem::path made;
  for (const std::filesystem::path& part : folder) {
    made /= part;
    if (::mkdir(made.c_str(), 0700) != 0 && errno != EEXIST) {
      const int error = errno;
      throw TRefused(cannot_write(folder.string(), error));
    }
  }
}

// The data folder, made when missing, opened once, never through a link, and closed to
// everyone but its owner; from here on only its descriptor counts.
std::unique_ptr<TSaveFolder> open_data_folder(const std::string& path) {
  if (path.empty())
    throw TRefused("clipwell's data folder is unknown: neither XDG_DATA_HOME nor HOME is set");
  const std::filesystem::path folder(path);
  make_parents(folder.parent_path());
  const std::string name = folder.filename().string();
  const TDescriptor parent(
      ::open(folder.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (parent.get() < 0 || (::mkdirat(parent.get(), name.c_str(), 0700) != 0 && errno != EEXIST)) {
    const int error = errno;
    throw TRefused(cannot_write(path, error));
  }
  const TDescriptor own(
      ::openat(parent.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  struct stat info {};
  if (own.get() < 0 || ::fstat(own.get(), &info) != 0) {
    const int error = errno;
    if (::fstatat(parent.get(), name.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0 &&
        !S_ISDIR(info.st_mode))
      throw TRefused("clipwell's data folder " + path +
                     (S_ISLNK(info.st_mode) ? " is a link; clipwell writes there only into a folder"
                                            : " is no folder"));
    throw TRefused(cannot_write(path, error));
  }
  if (info.st_uid != ::geteuid())
    throw TRefused("clipwell's data folder " + path + " belongs to another user");
  // Others lose their way in; what the owner allowed himself stays his choice.
  if ((info.st_mode & 077) != 0 && ::fchmod(own.get(), info.st_mode & 0700) != 0) {
    const int error = errno;
    throw TRefused(cannot_write(path, error));
  }
  // Opened by its path once more, it must be the folder just looked at.
  auto opened = std::make_unique<TSaveFolder>(path);
  struct stat again {};
  if (::fstat(opened->descriptor(), &again) != 0 || again.st_dev != info.st_dev ||
      again.st_ino != info.st_ino)
    throw TRefused("clipwell's data folder " + path + " was replaced while it was opened");
  return opened;
}

// Holds the folder's lock for as long as it lives: one clipwell at a time fetches and installs.
class TFolderLock {
 public:
  TFolderLock(const TSaveFolder& folder, bool wait)
      : m_fd(::openat(folder.descriptor(), lock_file, O_RDONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC,
                      0600)) {
    if (m_fd.get() < 0) {
      const int error = errno;
      throw TRefused(cannot_write(folder.path(), error));
    }
    if (::flock(m_fd.get(), LOCK_EX | LOCK_NB) == 0 || errno != EWOULDBLOCK) return;
    if (!wait) throw TRefused("another clipwell is updating yt-dlp now");
    // The other one ends within the bounds of its own fetches and helpers.
    while (::flock(m_fd.get(), LOCK_EX) != 0 && errno == EINTR) {
    }
  }

 private:
  TDescriptor m_fd;
};

void write_all(int fd, std::string_view bytes, const std::string& path) {
  while (!bytes.empty()) {
    const ssize_t written = ::write(fd, bytes.data(), bytes.size());
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) {
      const int error = written < 0 ? errno : ENOSPC;
      throw TRefused(path + " could not be written (" + error_text(error) + ")");
    }
    bytes.remove_prefix(static_cast<std::size_t>(written));
  }
}

// A new file in the working folder, for writing alone, never through a link.
int create_in(const TWorkingFolder& work, const char* name) {
  const int fd =
      ::openat(work.descriptor(), name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) {
    const int error = errno;
    throw TRefused(join_path(work.path(), name) + " could not be made (" + error_text(error) + ")");
  }
  return fd;
}

void write_into(const TWorkingFolder& work, const char* name, std::string_view bytes) {
  const TDescriptor file(create_in(work, name));
  write_all(file.get(), bytes, join_path(work.path(), name));
}

std::string hex_of(const unsigned char (&digest)[crypto_hash_sha256_BYTES]) {
  char hex[crypto_hash_sha256_BYTES * 2 + 1];
  sodium_bin2hex(hex, sizeof hex, digest, sizeof digest);
  return hex;
}

// The SHA-256 of the regular file at name in the folder, never through a link; none when there
// is no such file.
std::optional<std::string> digest_of(int folder, const char* name) {
  const TDescriptor file(::openat(folder, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  struct stat info {};
  if (file.get() < 0 || ::fstat(file.get(), &info) != 0 || !S_ISREG(info.st_mode))
    return std::nullopt;
  crypto_hash_sha256_state state;
  crypto_hash_sha256_init(&state);
  unsigned char buffer[65536];
  for (ssize_t n; (n = ::read(file.get(), buffer, sizeof buffer)) != 0;) {
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    crypto_hash_sha256_update(&state, buffer, static_cast<unsigned long long>(n));
  }
  unsigned char digest[crypto_hash_sha256_BYTES];
  crypto_hash_sha256_final(&state, digest);
  return hex_of(digest);
}

// ---- Fetching ----

std::string scheme_of(const std::string& address) {
  const std::size_t end = address.find("://");
  return end == std::string::npos ? std::string() : lower_case(address.substr(0, end));
}

std::string too_large(const char* name, std::size_t cap) {
  constexpr std::size_t mebibyte = 1024 * 1024;
  return std::string(name) + " is larger than " +
         (cap >= mebibyte ? std::to_string(cap / mebibyte) + " MiB"
                          : std::to_string(cap / 1024) + " KiB") +
         ", far beyond any release of it";
}

// One file of the release, block by block into sink: the answer must be a 200, after redirects
// that keep the scheme, of at most cap bytes.
void fetch_file(THttpClient& session, const std::string& folder, const char* name, std::size_t cap,
                const std::function<void(std::string_view)>& sink, TStopSignal* stop) {
  const std::string address = folder + name;
  const std::string scheme = scheme_of(address);
  TFetch fetch(session);
  fetch.set_stall_limit(fetch_stall_limit);
  fetch.set_events({[&](TRequest& request, std::int64_t expected) {
                      const std::string location = request.header("Location");
                      if (is_redirect(request.status(), !location.empty())) {
                        const std::string next =
                            scheme_of(resolve(fetch.last_address(), address_encoded(location)));
                        if (next != scheme)
                          throw TRefused(std::string(name) + " was redirected from " + scheme +
                                         " to " + (next.empty() ? "no scheme" : next));
                        return;
                      }
                      if (request.status() != 200)
                        throw TRefused(fetch.last_address() + " answered " +
                                       shown_line(request.status_line()));
                      if (static_cast<std::uint64_t>(expected) > cap)
                        throw TRefused(too_large(name, cap));
                    },
                    {}});
  std::size_t count = 0;
  try {
    fetch.stream(address, [&](std::string_view block) {
      count += block.size();
      if (count > cap) throw TRefused(too_large(name, cap));
      sink(block);
    });
  } catch (const TRefused&) {
    throw;
  } catch (const TFailure& failure) {
    if (stop && stop->raised()) throw TStopped();
    throw TRefused(std::string(name) + " could not be fetched from " + address + ": " +
                   failure.what());
  }
  if (stop && stop->raised()) throw TStopped();
}

// ---- The update ----

class TUpdate {
 public:
  explicit TUpdate(const TYtdlpUpdateRequest& request) : m_request(request) {}
  TYtdlpUpdateResult run();

 private:
  void prepare();
  void fetch_sums();
  std::optional<std::string> current_version();
  std::string fetch_release();
  void install(const std::string& version);
  std::string installed_path() const { return join_path(m_folder->path(), ytdlp_release_file); }

  const TYtdlpUpdateRequest& m_request;
  TStopSignal* m_stop = m_request.stop;
  std::string m_key;  // the release key's packets
  std::string m_gpgv;
  std::string m_python;
  std::unique_ptr<THttpClient> m_session;
  std::unique_ptr<TSaveFolder> m_folder;
  std::optional<TFolderLock> m_lock;
  std::optional<TWorkingFolder> m_work;
  std::string m_digest;  // of the release file, from the signed sums
};

std::string read_key_file(const std::string& path) {
  const TDescriptor file(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  if (file.get() < 0) {
    const int error = errno;
    throw TRefused("the yt-dlp release key " + path + " cannot be read (" + error_text(error) +
                   ")");
  }
  std::string text;
  char buffer[16384];
  for (ssize_t n; (n = ::read(file.get(), buffer, sizeof buffer)) > 0 && text.size() < (1 << 20);)
    text.append(buffer, static_cast<std::size_t>(n));
  try {
    return dearmored_key(text);
  } catch (const TFailure&) {
    throw TRefused("the yt-dlp release key " + path + " is no armored OpenPGP public key");
  }
}

// What needs no network: the address, the key, the helpers, the folder (locked, and cleared of
// what a killed run left), and a working folder inside it that holds the keyring.
void TUpdate::prepare() {
  const std::string scheme = scheme_of(m_request.source.address);
  if (scheme != "http" && scheme != "https")
    throw TRefused("the releases address " + m_request.source.address +
                   " is no http or https address");
  m_key = read_key_file(m_request.source.key_file);
  m_gpgv = QStandardPaths::findExecutable("gpgv").toLocal8Bit().toStdString();
  if (m_gpgv.empty())
    throw TRefused("gpgv, which checks the release's signature, is not installed (package gpgv)");
  m_python = find_python(m_stop);
  m_session = make_session(m_request.proxy, m_stop);
  m_folder = open_data_folder(m_request.data_folder);
  m_lock.emplace(*m_folder, m_request.wait_for_other);
  remove_leftover_working_files(*m_folder);
  try {
    m_work.emplace(*m_folder);
  } catch (const TFailure& failure) {
    throw TRefused("clipwell's data folder " + m_folder->path() +
                   " cannot be written: " + failure.what());
  }
  write_into(*m_work, keyring_file, m_key);
}

// The sums and their signature, checked: the release file's digest is known from here on.
void TUpdate::fetch_sums() {
  std::string sums, signature;
  fetch_file(
      *m_session, m_request.source.address, ytdlp_sums_file, ytdlp_sums_cap,
      [&](std::string_view block) { sums.append(block); }, m_stop);
  fetch_file(
      *m_session, m_request.source.address, ytdlp_signature_file, ytdlp_signature_cap,
      [&](std::string_view block) { signature.append(block); }, m_stop);
  write_into(*m_work, ytdlp_sums_file, sums);
  write_into(*m_work, ytdlp_signature_file, signature);
  check_signature(m_gpgv, m_work->descriptor(), m_stop);
  const std::optional<std::string> digest = sums_line_digest(sums, ytdlp_release_file);
  if (!digest)
    throw TRefused(std::string(ytdlp_sums_file) + " has no line for " + ytdlp_release_file);
  m_digest = *digest;
}

// The version of the yt-dlp installed when it is the release's own file; none otherwise.
std::optional<std::string> TUpdate::current_version() {
  if (digest_of(m_folder->descriptor(), ytdlp_release_file) != m_digest) return std::nullopt;
  const std::string version =
      version_of(m_python, m_folder->descriptor(), ytdlp_release_file, m_stop);
  if (version.empty())
    throw TRefused("clipwell's yt-dlp " + installed_path() + " is current but does not run under " +
                   m_python);
  return version;
}

// The release file into the working folder, checked against its line: its version then.
std::string TUpdate::fetch_release() {
  const TDescriptor file(create_in(*m_work, ytdlp_release_file));
  const std::string path = join_path(m_work->path(), ytdlp_release_file);
  crypto_hash_sha256_state state;
  crypto_hash_sha256_init(&state);
  fetch_file(
      *m_session, m_request.source.address, ytdlp_release_file, ytdlp_release_cap,
      [&](std::string_view block) {
        crypto_hash_sha256_update(&state, reinterpret_cast<const unsigned char*>(block.data()),
                                  block.size());
        write_all(file.get(), block, path);
      },
      m_stop);
  unsigned char digest[crypto_hash_sha256_BYTES];
  crypto_hash_sha256_final(&state, digest);
  if (hex_of(digest) != m_digest)
    throw TRefused(std::string("the ") + ytdlp_release_file +
                   " fetched does not match its line of " + ytdlp_sums_file +
                   ": it was altered after it was summed");
  // Signed and summed, it is the project's own program: asking it its version runs nothing
  // that installing it would not run anyway, and proves it runs here before it replaces one
  // that does.
  const std::string version =
      version_of(m_python, m_work->descriptor(), ytdlp_release_file, m_stop);
  if (version.empty())
    throw TRefused(std::string("the ") + ytdlp_release_file + " fetched does not run under " +
                   m_python + " to say its version");
  return version;
}

// Never back: a release older than the one installed is refused. Then, flushed, into place in
// one step, so that the name always holds a whole program.
void TUpdate::install(const std::string& version) {
  const int folder = m_folder->descriptor();
  struct stat standing {};
  const bool replace = ::fstatat(folder, ytdlp_release_file, &standing, AT_SYMLINK_NOFOLLOW) == 0;
  // What stands there and is no file (a link) is replaced without being run.
  if (replace && S_ISREG(standing.st_mode)) {
    const std::string installed = version_of(m_python, folder, ytdlp_release_file, m_stop);
    const std::optional<int> order = compare_ytdlp_versions(version, installed);
    if (order && *order < 0)
      throw TRefused("the release offered, yt-dlp " + version +
                     ", is older than clipwell's yt-dlp " + installed + ", and was not installed");
  }
  const std::string path = join_path(m_work->path(), ytdlp_release_file);
  const TDescriptor file(
      ::openat(m_work->descriptor(), ytdlp_release_file, O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (file.get() < 0 || ::fchmod(file.get(), 0700) != 0 || ::fsync(file.get()) != 0) {
    const int error = errno;
    throw TRefused(path + " could not be written (" + error_text(error) + ")");
  }
  // A first install takes the name only while it is free; a later one replaces the program there
  // (the lock keeps every other clipwell out meanwhile).
  const int moved =
      replace ? ::renameat(m_work->descriptor(), ytdlp_release_file, folder, ytdlp_release_file)
              : ::renameat2(m_work->descriptor(), ytdlp_release_file, folder, ytdlp_release_file,
                            RENAME_NOREPLACE);
  if (moved != 0) {
    const int error = errno;
    throw TRefused(cannot_write(m_folder->path(), error));
  }
  ::fsync(folder);
}

TYtdlpUpdateResult TUpdate::run() {
  TYtdlpUpdateResult result;
  try {
    prepare();
    fetch_sums();
    if (const std::optional<std::string> version = current_version()) {
      result.end = TYtdlpUpdateResult::TEnd::current;
      result.version = *version;
    } else {
      result.version = fetch_release();
      install(result.version);
      result.end = TYtdlpUpdateResult::TEnd::installed;
    }
  } catch (const TStopped&) {
    result.end = TYtdlpUpdateResult::TEnd::stopped;
    result.message = "yt-dlp was not updated: stopped";
    return result;
  } catch (const TFailure& failure) {
    result.end = TYtdlpUpdateResult::TEnd::failed;
    result.message = "yt-dlp was not updated: " + one_line(failure.what());
    return result;
  }
  result.program = installed_path();
  result.message = (result.end == TYtdlpUpdateResult::TEnd::current
                        ? "yt-dlp " + result.version + " at " + result.program + " is current"
                        : "yt-dlp " + result.version + " is installed as " + result.program) +
                   " (signature and SHA-256 checked)";
  return result;
}

std::string trailing_slashes_off(std::string path) {
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  return path;
}

// The key as the package installs it, beside the program's own prefix.
std::string shipped_key() {
  std::error_code error;
  const std::filesystem::path program = std::filesystem::read_symlink("/proc/self/exe", error);
  const std::filesystem::path prefix =
      error ? std::filesystem::path("/usr") : program.parent_path().parent_path();
  return (prefix / "share/clipwell" / ytdlp_key_file).string();
}

std::optional<std::vector<long>> version_parts(std::string_view version) {
  std::vector<long> parts;
  std::size_t from = 0;
  while (from <= version.size()) {
    std::size_t end = version.find('.', from);
    if (end == std::string_view::npos) end = version.size();
    const std::string_view part = version.substr(from, end - from);
    if (part.empty() || part.size() > 9 ||
        part.find_first_not_of("0123456789") != std::string_view::npos)
      return std::nullopt;
    parts.push_back(std::stol(std::string(part)));
    from = end + 1;
  }
  if (parts.size() < 3 || parts.size() > 4 || version.substr(0, version.find('.')).size() != 4)
    return std::nullopt;
  parts.resize(4, 0);
  return parts;
}

}  // namespace

std::string clipwell_data_folder() {
  const char* data = std::getenv("XDG_DATA_HOME");
  if (data && data[0] == '/') return join_path(trailing_slashes_off(data), "clipwell");
  const char* home = std::getenv("HOME");
  if (home && home[0] == '/')
    return join_path(join_path(trailing_slashes_off(home), ".local/share"), "clipwell");
  return {};
}

std::string own_ytdlp() {
  const std::string folder = clipwell_data_folder();
  if (folder.empty()) return {};
  const std::string path = join_path(folder, ytdlp_release_file);
  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode) || info.st_uid != ::geteuid() ||
      (info.st_mode & S_IXUSR) == 0)
    return {};
  return path;
}

TYtdlpReleaseSource ytdlp_release_source() {
  TYtdlpReleaseSource source{ytdlp_releases_address, shipped_key()};
  if (const char* address = std::getenv(ytdlp_releases_variable); address && *address)
    source.address = address;
  if (!source.address.ends_with('/')) source.address += '/';
  if (const char* key = std::getenv(ytdlp_key_variable); key && *key) source.key_file = key;
  return source;
}

std::optional<std::string> sums_line_digest(std::string_view sums, std::string_view file) {
  std::size_t from = 0;
  while (from < sums.size()) {
    std::size_t end = sums.find('\n', from);
    if (end == std::string_view::npos) end = sums.size();
    std::string_view line = sums.substr(from, end - from);
    from = end + 1;
    if (line.ends_with('\r')) line.remove_suffix(1);
    // "<64 hex digits>  <name>", or " *<name>" for a file summed as binary.
    if (line.size() < 66 || line[64] != ' ') continue;
    std::string_view name = line.substr(65);
    if (name.starts_with(' ') || name.starts_with('*')) name.remove_prefix(1);
    std::string digest(line.substr(0, 64));
    if (name != file || digest.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos)
      continue;
    return lower_case(digest);
  }
  return std::nullopt;
}

std::optional<int> compare_ytdlp_versions(std::string_view a, std::string_view b) {
  const auto first = version_parts(a), second = version_parts(b);
  if (!first || !second) return std::nullopt;
  return *first < *second ? -1 : *first == *second ? 0 : 1;
}

std::optional<int> python3_minor(std::string_view answer) {
  const std::string said = text_trim(answer);
  constexpr std::string_view start = "Python 3.";
  if (!std::string_view(said).starts_with(start)) return std::nullopt;
  const std::string_view rest = std::string_view(said).substr(start.size());
  const std::size_t digits = rest.find_first_not_of("0123456789");
  const std::string_view minor = rest.substr(0, digits);
  if (minor.empty() || minor.size() > 4) return std::nullopt;
  if (digits != std::string_view::npos && rest[digits] != '.' &&
      !std::isalpha(static_cast<unsigned char>(rest[digits])))
    return std::nullopt;
  return std::stoi(std::string(minor));
}

std::string dearmored_key(std::string_view armored) {
  constexpr std::string_view begin = "-----BEGIN PGP PUBLIC KEY BLOCK-----";
  constexpr std::string_view end = "-----END PGP PUBLIC KEY BLOCK-----";
  std::string packets;
  for (std::size_t at = armored.find(begin); at != std::string_view::npos;
       at = armored.find(begin, at)) {
    const std::size_t stop = armored.find(end, at);
    if (stop == std::string_view::npos) break;
    // Header lines ("Comment: ...") up to the first blank line, then base64 up to the
    // checksum ("=XXXX"), which gpgv does not need.
    const QStringList lines =
        QString::fromLatin1(armored.data() + at, static_cast<qsizetype>(stop - at))
            .split('\n')
            .mid(1);
    QByteArray body;
    bool in_body = false;
    for (const QString& raw : lines) {
      const QString line = raw.trimmed();
      if (!in_body) {
        in_body = line.isEmpty();
      } else if (line.startsWith('=')) {
        break;
      } else {
        body += line.toLatin1();
      }
    }
    const auto decoded =
        QByteArray::fromBase64Encoding(body, QByteArray::AbortOnBase64DecodingErrors);
    if (!in_body || !decoded || decoded.decoded.isEmpty()) throw TFailure("no armored public key");
    packets.append(decoded.decoded.constData(), static_cast<std::size_t>(decoded.decoded.size()));
    at = stop + end.size();
  }
  if (packets.empty()) throw TFailure("no armored public key");
  return packets;
}

TYtdlpUpdateResult update_ytdlp(const TYtdlpUpdateRequest& request) {
  if (sodium_init() < 0) {
    TYtdlpUpdateResult result;
    result.message = "yt-dlp was not updated: the hashing library could not be initialised";
    return result;
  }
  return TUpdate(request).run();
}

}  // namespace clipwell
