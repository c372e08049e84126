/*
 * Tests how clipwell finds, checks and installs its own copy of yt-dlp. The first tests call the
 * parsing functions directly: checksum lines, version order, python3's version and the armored
 * key. The others share a fixture with a temporary home, in which they put an earlier program,
 * start a local release site, run the clipwell binary or call the update in process, then compare
 * exit code, messages, file snapshots and the site's request counts. Throughout, a run that fails
 * must leave the installed program untouched, down to its inode and modification time.
 */
#include "resolve/ytdlp_release.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QByteArray>
#include <QStandardPaths>
#include <QTimer>
#include <filesystem>
#include <fstream>
#include <set>

#include "download/working_name.h"
#include "environment_variable.h"
#include "media.h"
#include "process.h"
#include "resolve/ytdlp.h"
#include "script_server.h"
#include "temp_folder.h"
#include "ytdlp_release_site.h"

namespace clipwell {
namespace {

namespace fs = std::filesystem;
using test::TConnection;
using test::TProgramRun;
using test::TReleaseSite;
using test::TRequest;
using test::TRunOutcome;
using test::TSigningKey;
using test::TTempFolder;
using TChanges = std::map<std::string, std::optional<std::string>>;

// The release a run finds, the one installed before it, and an old one served again.
const std::string served_version = "2030.01.02";
const std::string earlier_version = "2029.06.01";
const std::string old_version = "2020.01.01";

// The key is made on first use and then shared by the whole test process, so every site and
// signature that uses it agrees. SetUp checks that making it worked.
const TSigningKey& release_key() {
  static const TSigningKey key("release");
  return key;
}

// A second key pair, whose signatures are valid in themselves but come from a signer that the run
// was not told to accept.
const TSigningKey& other_key() {
  static const TSigningKey key("other");
  return key;
}

// Empty when gpgv is not on the PATH of the test process; SetUp takes that as the reason to skip.
std::string gpgv() { return QStandardPaths::findExecutable("gpgv").toStdString(); }

// The interpreter that python3 on PATH stands for (a shim may stand between).
std::string real_python() {
  // Asking the interpreter for its own path gives a file that still starts when a test narrows
  // PATH to one folder, where a shim might not find what it calls.
  std::string path = test::run_command("python3 -c 'import sys; print(sys.executable)'");
  while (!path.empty() && path.back() == '\n') path.pop_back();
  return path;
}

using test::TEnvironmentVariable;

// A file as it stands: its bytes and which file it is, to tell that nothing touched it.
struct TSnapshot {
  std::string bytes;
  // An install renames a new file into place, so even a rewrite with the same bytes shows up as
  // another inode.
  ino_t inode = 0;
  // The modification time in nanoseconds since the epoch; whole seconds would miss a rewrite
  // within the same second.
  std::int64_t changed = 0;
  mode_t mode = 0;
  bool operator==(const TSnapshot&) const = default;
};

// A file that is missing gives the default snapshot. Two snapshots of a missing file are therefore
// equal, which is what the tests need where the data folder is itself a file and no program can
// exist below it.
TSnapshot snapshot(const fs::path& file) {
  struct stat info {};
  // lstat describes a link itself rather than its target, so a program replaced by a link would
  // not pass for the same file.
  if (::lstat(file.c_str(), &info) != 0) return {};
  return {test::read_file(file), info.st_ino,
          info.st_mtim.tv_sec * 1000000000LL + info.st_mtim.tv_nsec, info.st_mode};
}

// The permission bits alone, to compare with octal values such as 0700. The struct starts zeroed,
// so a path that is missing gives 0 and fails such a comparison.
mode_t mode_of(const fs::path& path) {
  struct stat info {};
  ::lstat(path.c_str(), &info);
  // The mask drops the file type bits, which st_mode carries as well: a folder's 040700 becomes
  // 0700.
  return info.st_mode & 07777;
}

// ---- What the update reads ----

TEST(YtdlpRelease, TheSumsGiveTheDigestOnTheLineOfItsOwnFile) {
  // Three digests that differ, so that the result tells which line was chosen and not merely that
  // one was found.
  const std::string a(64, 'a'), b(64, 'b'), c(64, 'c');
  struct TCase {
    std::string sums;
    std::optional<std::string> digest;
  };
  const TCase cases[] = {
      {a + "  yt-dlp\n" + b + "  yt-dlp.exe\n", a},
      // Files whose names begin with the same letters are other files.
      {a + "  yt-dlp.exe\n" + b + "  yt-dlp_linux\n" + c + "  yt-dlp\n", c},
      {a + "  yt-dlp.exe\n" + b + "  yt-dlp_linux\n", std::nullopt},
      {a + "  yt-dlp.tar.gz\n" + b + "  yt-dlp_macos\n", std::nullopt},
      // A file summed as binary, a line ended by CR LF, a digest in capitals.
      {b + " *yt-dlp\n", b},
      {b + "  yt-dlp\r\n", b},
      {std::string(64, 'C') + "  yt-dlp", c},
      // No digest of 64 hex digits: no line for it.
      {std::string(63, 'a') + "  yt-dlp\n", std::nullopt},
      {std::string(64, 'g') + "  yt-dlp\n", std::nullopt},
      {"", std::nullopt},
      {"yt-dlp\n", std::nullopt},
  };
  // The digest given in capitals must come back in small letters, since it is compared with c,
  // which is 64 small letters.
  for (const TCase& c : cases) EXPECT_EQ(sums_line_digest(c.sums, "yt-dlp"), c.digest) << c.sums;
}

TEST(YtdlpRelease, VersionsCompareByTheirNumbers) {
  struct TCase {
    const char* a;
    const char* b;
    std::optional<int> order;
  };
  // A version has three numeric parts, the first a year of four digits, and may have a fourth.
  // With equal dates the one with a fourth part is the newer: 2024.10.22 comes before
  // 2024.10.22.232845. Five parts, two parts or an empty part give no order at all, rather than a
  // guess.
  const TCase cases[] = {
      {"2023.03.04", "2023.03.04", 0},
      {"2023.03.04", "2023.10.07", -1},
      {"2023.10.07", "2023.9.24", 1},  // by number, not by letter
      {"2024.10.22", "2024.10.22.232845", -1},
      {"2025.01.15", "2024.12.31.235959", 1},
      {"2023.03.04", "", std::nullopt},
      {"2023.03.04", "not a version", std::nullopt},
      {"23.03.04", "2023.03.04", std::nullopt},
      {"2023.03", "2023.03.04", std::nullopt},
      {"2023.03.04.1.2", "2023.03.04", std::nullopt},
      {"2023..04", "2023.03.04", std::nullopt},
  };
  for (const TCase& c : cases) {
    EXPECT_EQ(compare_ytdlp_versions(c.a, c.b), c.order) << c.a << " " << c.b;
    // Swapping the arguments must turn the sign, so -1 becomes 1 and 0 stays 0. Pairs without an
    // order have no sign to turn.
    if (c.order) {
      EXPECT_EQ(compare_ytdlp_versions(c.b, c.a), -*c.order) << c.b << " " << c.a;
    }
  }
}

TEST(YtdlpRelease, Python3SaysItsMinorVersion) {
  struct TCase {
    const char* said;
    std::optional<int> minor;
  };
  // Only major version 3 counts, and the minor is read as a number: 3.10 gives 10, not 1. What
  // follows the minor, such as .0rc1 or a newline, does not matter, and it may be absent.
  const TCase cases[] = {
      {"Python 3.11.2", 11},          {"Python 3.10.0\n", 10}, {"Python 3.9.2", 9},
      {"Python 3.13.0rc1", 13},       {"Python 3.12", 12},     {"Python 2.7.18", std::nullopt},
      {"Python 4.0.0", std::nullopt}, {"", std::nullopt},      {"python3: not found", std::nullopt},
      {"Python 3.x", std::nullopt},
  };
  for (const TCase& c : cases) EXPECT_EQ(python3_minor(c.said), c.minor) << c.said;
}

// What gpg --dearmor makes of the shipped key is what gpgv takes; texts that hold no key are
// refused.
TEST(YtdlpRelease, TheArmoredKeyGivesWhatGpgDearmorGives) {
  const std::string key_file = std::string(CLIPWELL_SOURCE) + "/packaging/yt-dlp-release-key.asc";
  const std::string armored = test::read_file(key_file);
  ASSERT_FALSE(armored.empty());
  const TTempFolder folder;
  // The temporary homedir keeps gpg away from the keyring and settings of whoever runs the tests.
  const std::string dearmored = test::run_command(
      "gpg --homedir '" + folder.str() + "' --batch --dearmor < '" + key_file + "' 2>/dev/null");
  // gpg's errors go to /dev/null, so a gpg that is absent or fails shows only as too little
  // output. Without this check the comparisons below would run against an empty string.
  ASSERT_GT(dearmored.size(), 1000u) << "gpg could not dearmor the key";
  EXPECT_TRUE(dearmored_key(armored) == dearmored);
  // With a comment line, and twice in one file.
  std::string commented = armored;
  // The insertion point is just after the first newline, directly under the BEGIN line, where
  // armor headers stand. The header must not end up in the decoded bytes.
  commented.insert(commented.find('\n') + 1, "Comment: the yt-dlp release key\n");
  EXPECT_TRUE(dearmored_key(commented) == dearmored);
  // Two armored blocks in one text give both binary keys, one after the other.
  EXPECT_TRUE(dearmored_key(armored + armored) == dearmored + dearmored);
  // The fingerprint that the release key has.
  const std::string listed =
      test::run_command("gpg --homedir '" + folder.str() + "' --batch --with-colons --show-keys '" +
                        key_file + "' 2>/dev/null");
  // This ties the shipped file to one particular key. The comparisons above show only that
  // decoding works, and would pass for any key put in its place.
  EXPECT_NE(listed.find("fpr:::::::::AC0CBBE6848D6A873464AF4E57CF65933B5A7581:"), std::string::npos)
      << listed;

  std::string broken = armored;
  // The blank line ends the armor headers, and the key's base64 text follows it. Skipping the two
  // newlines and three characters hits the fourth character of that text, and '*' is no base64
  // digit.
  broken[broken.find("\n\n") + 5] = '*';
  // The last text is cut just before its END line: a key that breaks off is refused, not decoded
  // as far as it goes.
  for (const std::string& text : {std::string(), std::string("not a key"), broken,
                                  armored.substr(0, armored.find("-----END"))})
    EXPECT_THROW(dearmored_key(text), TFailure) << text.substr(0, 80);
}

// ---- Through the program's command line ----

class YtdlpReleaseRun : public ::testing::Test {
 protected:
  // A skip in SetUp keeps the test body from running, so the bodies may take gpgv, Debian's yt-dlp
  // package and a usable release key for granted.
  void SetUp() override {
    if (gpgv().empty()) GTEST_SKIP() << "gpgv is not installed (scripts/setup installs it)";
    if (!fs::exists(test::debian_ytdlp_package))
      GTEST_SKIP() << "Debian's yt-dlp is not installed (scripts/setup installs it)";
    ASSERT_TRUE(release_key().made());
  }

  // Must stay in step with environment(), which sets XDG_DATA_HOME to the data folder under home;
  // the program adds clipwell to it.
  fs::path data() const { return home / "data/clipwell"; }
  fs::path program() const { return data() / "yt-dlp"; }

  // Points data, settings and home into the temporary folder, so that a run neither reads nor
  // changes the real user's files. The display variables hold no value: the update has to work
  // without a screen.
  TChanges environment(const std::string& address) const {
    return {{"XDG_DATA_HOME", (home / "data").string()},
            {"XDG_CONFIG_HOME", (home / "config").string()},
            {"HOME", (home / "home").string()},
            {"CLIPWELL_YTDLP_RELEASES", address},
            {"CLIPWELL_YTDLP_KEY", release_key().public_key_file()},
            {"DISPLAY", std::nullopt},
            {"WAYLAND_DISPLAY", std::nullopt},
            {"QT_QPA_PLATFORM", std::nullopt}};
  }

  // Runs the update to its end. Tests that must act while it is under way use start() instead.
  TRunOutcome update(const std::string& address, const TChanges& changes = {}) {
    return start(address, changes)->wait();
  }

  std::unique_ptr<TProgramRun> start(const std::string& address, const TChanges& changes = {}) {
    TChanges all = environment(address);
    // Applied after the defaults, so a case can replace an entry, such as the key file, or add
    // one, such as PATH.
    for (const auto& [name, value] : changes) all[name] = value;
    return std::make_unique<TProgramRun>(
        std::vector<std::string>{CLIPWELL_BINARY, "--update-ytdlp"}, all);
  }

  // clipwell's own yt-dlp of that version, as an earlier run installed it.
  TSnapshot install_before(const std::string& version) {
    // Takes an existing folder as well as none, since some tests call this twice on the same one.
    fs::create_directories(data());
    fs::permissions(data(), fs::perms::owner_all);
    // As an install puts it there: a new file, renamed into place.
    const fs::path fresh = data() / ".fresh";
    // Written under another name first, so that the rename gives the program a new inode each
    // time, even when an older one stands there.
    test::write_file(fresh, test::ytdlp_build(version));
    fs::permissions(fresh, fs::perms::owner_all);
    fs::rename(fresh, program());
    // Taken after the rename and the change of rights, so it is the exact state that a refused
    // update has to leave.
    return snapshot(program());
  }

  // Names that begin with a dot are included. The tests need that: the lock and the working
  // folders are hidden files.
  std::set<std::string> names() const { return TTempFolder::names_in(data()); }

  // The whole output expected of a run that installed something. It must equal the output exactly,
  // so nothing else may be printed there.
  std::string installed_line() const {
    return "yt-dlp " + served_version + " is installed as " + program().string() +
           " (signature and SHA-256 checked)\n";
  }
  std::string current_line() const {
    return "yt-dlp " + served_version + " at " + program().string() +
           " is current (signature and SHA-256 checked)\n";
  }

  // Each test gets a new fixture and with it a new folder, so nothing installed by one test is
  // seen by the next.
  TTempFolder home;
};

// A first run fetches, checks and installs the release, into a folder that it makes for the
// user alone; the next finds it current without fetching it again.
TEST_F(YtdlpReleaseRun, InstallsAVerifiedReleaseWholeAndThenFindsItCurrent) {
  TReleaseSite site(served_version, release_key());
  // An empty release would let the comparison of the installed bytes pass on an empty file.
  ASSERT_FALSE(site.release().empty());
  const TRunOutcome first = update(site.address());
  EXPECT_EQ(first.exit_code, 0) << first.errors;
  EXPECT_EQ(first.output, installed_line());
  EXPECT_EQ(first.errors, "");
  EXPECT_TRUE(test::read_file(program()) == site.release());
  // The modes are exact: 0700 for the program and for both folders that the run had to make, with
  // nothing for group or others.
  EXPECT_EQ(mode_of(program()), 0700u);
  EXPECT_EQ(mode_of(data()), 0700u);
  EXPECT_EQ(mode_of(home / "data"), 0700u);
  // The lock file stays after a run. The working folder used for the fetch does not.
  EXPECT_EQ(names(), (std::set<std::string>{".lock", "yt-dlp"}));
  EXPECT_EQ(site.asked_for("yt-dlp"), 1);
  // It runs by its own first line, as a job runs it.
  EXPECT_EQ(test::run_command("'" + program().string() + "' --version"), served_version + "\n");

  const TSnapshot installed = snapshot(program());
  const TRunOutcome second = update(site.address());
  EXPECT_EQ(second.exit_code, 0) << second.errors;
  EXPECT_EQ(second.output, current_line());
  EXPECT_EQ(second.errors, "");
  // The program's count stays at 1 while the sums and their signature reach 2: the installed file
  // is held against freshly fetched sums each time, and the large file is fetched only when
  // needed.
  EXPECT_EQ(site.asked_for("yt-dlp"), 1);
  EXPECT_EQ(site.asked_for("SHA2-256SUMS"), 2);
  EXPECT_EQ(site.asked_for("SHA2-256SUMS.sig"), 2);
  EXPECT_TRUE(snapshot(program()) == installed);
}

// A newer release takes the place of the one before; the folder is closed to others again, and
// what a killed run left there goes.
TEST_F(YtdlpReleaseRun, ANewerReleaseReplacesTheOneBeforeAndSweepsALeftover) {
  install_before(earlier_version);
  // Opens the folder to 0755, so that the 0700 expected below can come only from the run itself.
  fs::permissions(data(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                              fs::perms::others_read | fs::perms::others_exec);
  // The name comes from the program's own naming function, so the sweep has to recognise it as one
  // of its working folders. A name made up here might rightly be left alone.
  const fs::path leftover = data() / working_name(".d");
  fs::create_directories(leftover);
  // With a file inside, the leftover goes only if the sweep removes folders with their contents.
  test::write_file(leftover / "yt-dlp", "half a program");
  TReleaseSite site(served_version, release_key());
  const TRunOutcome outcome = update(site.address());
  EXPECT_EQ(outcome.exit_code, 0) << outcome.errors;
  EXPECT_EQ(outcome.output, installed_line());
  EXPECT_TRUE(test::read_file(program()) == site.release());
  EXPECT_EQ(mode_of(data()), 0700u);
  EXPECT_EQ(names(), (std::set<std::string>{".lock", "yt-dlp"}));
}

struct TBadInput {
  const char* what;
  // Changes the site or the run's environment; folder is the case's own.
  std::function<void(TReleaseSite& site, TChanges& changes, const TTempFolder& folder)> arrange;
  const char* said;  // a part of the line
  // False where the site must not see a single request: the run fails before it fetches, or it
  // asks at another address.
  bool network = true;
  // Only the case of the older release sets this. That release is properly signed and summed, so
  // what refuses it is the comparison of 2020.01.01 with the installed 2029.06.01.
  std::string version = served_version;  // the release that the site serves
};

// Replaces the site's answer for one path and leaves the others, so a case shows how the run takes
// a single bad reply.
void reply_with(TReleaseSite& site, const std::string& path, std::string status,
                std::vector<std::string> headers = {}, std::string body = "x") {
  // The handler runs after this function has returned, so it holds copies of the status, body and
  // headers.
  site.answer(path, [=](const TRequest&, TConnection& c) { c.reply(status, body, headers); });
}

// The cases capture the paths and the helper by copy, because they are called after this function
// has ended and its locals are gone.
std::vector<TBadInput> bad_inputs() {
  const std::string latest = TReleaseSite::latest;
  const std::string assets = TReleaseSite::assets;
  // Makes a folder to serve as the whole PATH, holding links to the named tools and, when
  // python_said is not empty, a python3 that only prints that text. A case gives either a python3
  // link or python_said, not both, as they would share one path.
  const auto path_of = [](const std::string& folder, std::vector<std::string> links,
                          const std::string& python_said) {
    std::string path = folder + "/bin";
    fs::create_directories(path);
    for (const std::string& link : links)
      fs::create_symlink(link == "gpgv" ? gpgv() : real_python(), path + "/" + link);
    if (!python_said.empty()) {
      // The script names its shell by full path and uses nothing but echo, which the shell has
      // built in, so it works although PATH holds no other tools.
      test::write_file(path + "/python3", "#!/bin/sh\necho '" + python_said + "'\n");
      fs::permissions(path + "/python3", fs::perms::owner_all);
    }
    return path;
  };
  return {
      {"a yt-dlp altered after it was summed",
       [](TReleaseSite& site, TChanges&, const TTempFolder&) {
         std::string altered = site.release();
         // One bit flips in the middle byte. The length stays the same, so a check of the size
         // alone would not notice.
         altered[altered.size() / 2] ^= 1;
         site.serve_file("yt-dlp", altered);
       },
       "the yt-dlp fetched does not match its line of SHA2-256SUMS: it was altered after it was "
       "summed"},
      {"sums without a line for yt-dlp",
       [](TReleaseSite& site, TChanges&, const TTempFolder&) {
         // The right digest is present, but on the line of yt-dlp_linux. The sums are then signed
         // again with the proper key, so that only the missing line can be at fault.
         const std::string sums = test::sums_of(
             {{"yt-dlp.exe", "x"}, {"yt-dlp_linux", site.release()}, {"yt-dlp.tar.gz", "y"}});
         site.serve_file("SHA2-256SUMS", sums);
         site.serve_file("SHA2-256SUMS.sig", release_key().sign(sums));
       },
       "SHA2-256SUMS has no line for yt-dlp"},
      {"a signature by another key",
       [](TReleaseSite& site, TChanges&, const TTempFolder&) {
         // The sums are unchanged and the signature fits them; only the signer is wrong.
         site.serve_file("SHA2-256SUMS.sig", other_key().sign(site.sums()));
       },
       "SHA2-256SUMS is signed by another key than the yt-dlp release key"},
      {"sums altered after they were signed",
       [](TReleaseSite& site, TChanges&, const TTempFolder&) {
         // Program and sums are altered together and agree with each other, so the digest check
         // would pass. Only the old signature, which still covers the former sums, gives it away.
         site.serve_file("yt-dlp", site.release() + "more");
         site.serve_file("SHA2-256SUMS", test::sums_of({{"yt-dlp", site.release() + "more"}}));
       },
       "the signature of SHA2-256SUMS does not match it: it was altered after it was signed"},
      {"no signature",
       [=](TReleaseSite& site, TChanges&, const TTempFolder&) {
         reply_with(site, assets + "SHA2-256SUMS.sig", "404 Not Found");
       },
       "SHA2-256SUMS.sig answered HTTP/1.1 404 Not Found"},
      {"an empty signature",
       [](TReleaseSite& site, TChanges&, const TTempFolder&) {
         site.serve_file("SHA2-256SUMS.sig", "");
       },
       "SHA2-256SUMS carries no signature that gpgv accepts"},
      {"a signature that is none",
       [](TReleaseSite& site, TChanges&, const TTempFolder&) {
         // The reply arrives with content, but it is the text of the sums, in which gpgv finds no
         // signature.
         site.serve_file("SHA2-256SUMS.sig", site.sums());
       },
       "SHA2-256SUMS carries no signature that gpgv accepts"},
      {"sums that fail",
       [=](TReleaseSite& site, TChanges&, const TTempFolder&) {
         reply_with(site, assets + "SHA2-256SUMS", "500 Internal Server Error");
       },
       "SHA2-256SUMS answered HTTP/1.1 500 Internal Server Error"},
      {"a part of the program",
       [=](TReleaseSite& site, TChanges&, const TTempFolder&) {
         // 206 is a success code too, yet it stands for a part of a file. The run accepts it no
         // more than an error.
         reply_with(site, assets + "yt-dlp", "206 Partial Content",
                    {"Content-Range: bytes 0-0/3000000"});
       },
       "yt-dlp answered HTTP/1.1 206 Partial Content"},
      {"a program not found",
       [=](TReleaseSite& site, TChanges&, const TTempFolder&) {
         reply_with(site, latest + "yt-dlp", "404 Not Found");
       },
       "yt-dlp answered HTTP/1.1 404 Not Found"},
      {"a redirect to ftp",
       [=](TReleaseSite& site, TChanges&, const TTempFolder&) {
         // The scheme may not change on the way. The https case below shows that this holds even
         // for a step from http to https.
         reply_with(site, latest + "yt-dlp", "302 Found", {"Location: ftp://127.0.0.1/yt-dlp"});
       },
       "yt-dlp was redirected from http to ftp"},
      {"a redirect to a local file",
       [=](TReleaseSite& site, TChanges&, const TTempFolder&) {
         reply_with(site, latest + "SHA2-256SUMS", "302 Found", {"Location: file:///etc/passwd"});
       },
       "SHA2-256SUMS was redirected from http to file"},
      {"a redirect to https",
       [=](TReleaseSite& site, TChanges&, const TTempFolder&) {
         reply_with(site, latest + "SHA2-256SUMS.sig", "301 Moved Permanently",
                    {"Location: https://127.0.0.1:" + std::to_string(site.port()) + assets +
                     "SHA2-256SUMS.sig"});
       },
       "SHA2-256SUMS.sig was redirected from http to https"},
      {"an endless program",
       [=](TReleaseSite& site, TChanges&, const TTempFolder&) {
         site.answer(assets + "yt-dlp",
                     [](const TRequest&, TConnection& c) { test::serve_endless(c); });
       },
       "yt-dlp is larger than 64 MiB, far beyond any release of it"},
      {"a program that announces a gigabyte",
       [=](TReleaseSite& site, TChanges&, const TTempFolder&) {
         // Announces 1073741824 bytes, which is 1 GiB, but sends 65536 and closes. So few bytes
         // never reach the limit of 64 MiB, so the refusal has to come from the announced length.
         site.answer(assets + "yt-dlp", [](const TRequest&, TConnection& c) {
           c.send("HTTP/1.1 200 OK\r\nContent-Length: 1073741824\r\n\r\n");
           c.send(std::string(65536, 'y'));
           c.close();
         });
       },
       "yt-dlp is larger than 64 MiB, far beyond any release of it"},
      {"endless sums",
       [=](TReleaseSite& site, TChanges&, const TTempFolder&) {
         site.answer(assets + "SHA2-256SUMS",
                     [](const TRequest&, TConnection& c) { test::serve_endless(c); });
       },
       "SHA2-256SUMS is larger than 1 MiB, far beyond any release of it"},
      {"an older release served again", [](TReleaseSite&, TChanges&, const TTempFolder&) {},
       "the release offered, yt-dlp 2020.01.01, is older than clipwell's yt-dlp 2029.06.01, and "
       "was not installed",
       true, old_version},
      {"no python3",
       [=](TReleaseSite&, TChanges& changes, const TTempFolder& folder) {
         // real_python and gpgv are looked up with the full PATH of the test process; only the run
         // sees the narrowed one.
         changes["PATH"] = path_of(folder.str(), {"gpgv"}, "");
       },
       "yt-dlp runs on python3 3.10 or later, and there is no python3 on PATH", false},
      {"python3 3.9",
       [=](TReleaseSite&, TChanges& changes, const TTempFolder& folder) {
         changes["PATH"] = path_of(folder.str(), {"gpgv"}, "Python 3.9.2");
       },
       "/bin/python3 is Python 3.9.2", false},
      {"no gpgv",
       [=](TReleaseSite&, TChanges& changes, const TTempFolder& folder) {
         changes["PATH"] = path_of(folder.str(), {"python3"}, "");
       },
       "gpgv, which checks the release's signature, is not installed (package gpgv)", false},
      {"no key",
       [](TReleaseSite&, TChanges& changes, const TTempFolder& folder) {
         changes["CLIPWELL_YTDLP_KEY"] = folder.str() + "/missing.asc";
       },
       "missing.asc cannot be read (No such file or directory)", false},
      {"a key that is none",
       [](TReleaseSite&, TChanges& changes, const TTempFolder& folder) {
         // Has the BEGIN line and the blank line of a real key, but no base64 text and no END
         // line, so looking at the first line is not enough to refuse it.
         test::write_file(folder / "key.asc", "-----BEGIN PGP PUBLIC KEY BLOCK-----\n\n!!\n");
         changes["CLIPWELL_YTDLP_KEY"] = folder.str() + "/key.asc";
       },
       "key.asc is no armored OpenPGP public key", false},
      {"a releases address that is not http",
       [](TReleaseSite& site, TChanges& changes, const TTempFolder&) {
         // The host and port are those of the running site, so only the scheme can be the reason
         // for the refusal.
         changes["CLIPWELL_YTDLP_RELEASES"] = "ftp://127.0.0.1:" + std::to_string(site.port());
       },
       "is no http or https address", false},
      {"a releases address where nobody answers",
       [](TReleaseSite&, TChanges& changes, const TTempFolder&) {
         changes["CLIPWELL_YTDLP_RELEASES"] =
             "http://127.0.0.1:" + std::to_string(test::free_port()) + "/download/";
       },
       "SHA2-256SUMS could not be fetched from http://127.0.0.1:", false},
  };
}

// Each bad input is said in one line on the error output, ends with 1, and leaves the yt-dlp
// installed before exactly as it was, with nothing beside it.
TEST_F(YtdlpReleaseRun, BadInputIsRefusedWithAClearMessageAndChangesNothing) {
  for (const TBadInput& c : bad_inputs()) {
    SCOPED_TRACE(c.what);
    const TTempFolder folder;
    // The cases share one home, so each starts from an empty data folder with the earlier version
    // put in anew. That version is older than the release served by default, so without the bad
    // input the run would replace it.
    fs::remove_all(data());
    const TSnapshot before = install_before(earlier_version);
    TReleaseSite site(c.version, release_key());
    TChanges changes;
    c.arrange(site, changes, folder);
    const TRunOutcome outcome = update(site.address(), changes);
    EXPECT_EQ(outcome.exit_code, 1);
    EXPECT_EQ(outcome.output, "");
    // Every refusal opens the same way and is one line, so the reason follows directly and no
    // trace of an inner error leaks out beside it.
    EXPECT_TRUE(outcome.errors.starts_with("yt-dlp was not updated: ")) << outcome.errors;
    EXPECT_NE(outcome.errors.find(c.said), std::string::npos) << outcome.errors;
    EXPECT_EQ(std::count(outcome.errors.begin(), outcome.errors.end(), '\n'), 1) << outcome.errors;
    EXPECT_TRUE(snapshot(program()) == before);
    std::set<std::string> left = names();
    // A run that fails early may not have made the lock file yet, so it may be there or not.
    // Anything else beside yt-dlp is a leftover.
    left.erase(".lock");
    EXPECT_EQ(left, std::set<std::string>{"yt-dlp"});
    if (!c.network) {
      EXPECT_TRUE(site.requests().empty());
    }
  }
}

// A data folder where nothing can be written, or that is no folder of the user's own, is said
// and left as it was.
TEST_F(YtdlpReleaseRun, ADataFolderThatCannotBeWrittenIsSaidAndLeftAsItWas) {
  struct TCase {
    const char* what;
    // Runs after the loop has made the data folder's parent. What it returns decides whether the
    // case is run or skipped, since some states need root.
    std::function<bool(const TTempFolder& folder)> arrange;  // false: not possible here
    std::string said;
    // Only for what the general cleanup at the loop's end cannot take away, such as a mount. It
    // also runs when the case is skipped.
    std::function<void()> undo = [] {};
  };
  const bool root = ::geteuid() == 0;
  const std::vector<TCase> cases = {
      {"a file",
       [&](const TTempFolder&) {
         test::write_file(data(), "mine");
         return true;
       },
       "clipwell's data folder " + data().string() + " is no folder"},
      {"a link to a folder",
       [&](const TTempFolder& folder) {
         // The target holds a yt-dlp of its own, so a run that followed the link would overwrite
         // it or leave a lock there. The comparison with had would show the second, the snapshot
         // the first.
         test::write_file(folder / "yt-dlp", "another program");
         fs::create_symlink(folder.path(), data());
         return true;
       },
       "clipwell's data folder " + data().string() +
           " is a link; clipwell writes there only into a folder"},
      {"below a file",
       [&](const TTempFolder&) {
         // Puts a file where the parent folder should be, so the program cannot make its data
         // folder at all and the system's own reason shows in the message.
         fs::remove_all(home / "data");
         test::write_file(home / "data", "mine");
         return true;
       },
       "cannot be written (Not a directory)", [&] { fs::remove(home / "data"); }},
      {"read-only",
       [&](const TTempFolder&) {
         // Without the write right on the folder, its owner can still read and start the program
         // in it but cannot add or rename files.
         if (!root) {
           install_before(earlier_version);
           fs::permissions(data(), fs::perms::owner_read | fs::perms::owner_exec);
           return true;
         }
         // The owner's rights do not bind root: a file system mounted read-only does.
         fs::create_directories(data());
         const std::string at = "'" + data().string() + "'";
         // The output must be exactly ok: a mount that fails prints its reason into the same
         // output, and the case is then skipped.
         if (test::run_command("mount -t tmpfs -o size=8m,mode=0700 tmpfs " + at +
                               " 2>&1 && echo ok") != "ok\n")
           return false;
         // The program has to go in while the mount still takes writes; only then is it made
         // read-only.
         install_before(earlier_version);
         return test::run_command("mount -o remount,ro " + at + " 2>&1 && echo ok") == "ok\n";
       },
       "clipwell's data folder " + data().string() + " cannot be written",
       [&] {
         if (root) test::run_command("umount '" + data().string() + "' 2>&1");
       }},
      {"another user's",
       [&](const TTempFolder&) {
         install_before(earlier_version);
         // Giving a folder to another user needs root, so without root this returns false and the
         // case is skipped.
         return root && ::chown(data().c_str(), 65534, 65534) == 0;
       },
       "clipwell's data folder " + data().string() + " belongs to another user"},
  };
  TReleaseSite site(served_version, release_key());
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.what);
    const TTempFolder folder;
    fs::create_directories(home / "data");
    if (!c.arrange(folder)) {
      std::cout << "skipped: " << c.what << " (needs root)\n";
      // Needed here too, since the arrangement may have mounted the file system before a later
      // step failed.
      c.undo();
      continue;
    }
    const std::set<std::string> had = TTempFolder::names_in(folder.path());
    // Where the path below the data folder cannot exist, this is the empty snapshot, and the
    // comparison afterwards shows that no program appeared.
    const TSnapshot before = snapshot(program());
    const TRunOutcome outcome = update(site.address());
    EXPECT_EQ(outcome.exit_code, 1);
    EXPECT_TRUE(outcome.errors.starts_with("yt-dlp was not updated: ")) << outcome.errors;
    EXPECT_NE(outcome.errors.find(c.said), std::string::npos) << outcome.errors;
    EXPECT_TRUE(snapshot(program()) == before);
    EXPECT_EQ(TTempFolder::names_in(folder.path()), had);
    // One site serves all the cases, so this shows at each step that none so far fetched the
    // program: the folder is refused before the large download.
    EXPECT_EQ(site.asked_for("yt-dlp"), 0);
    // Must come before the cleanup: while the file system is mounted read-only, nothing in it can
    // be removed.
    c.undo();
    std::error_code ignored;
    // Gives the write right back first, as a user who is not root cannot delete entries from a
    // read-only folder. Errors are ignored because in some cases the path is already gone.
    fs::permissions(data(), fs::perms::owner_all, ignored);
    fs::remove_all(home / "data", ignored);
    fs::remove(home / "data", ignored);
  }
}

// The release file's answer holds halfway until the gate opens.
std::shared_ptr<test::TGate> hold_halfway(TReleaseSite& site) {
  // Shared by the test and the site's handler, so it lives until both have let go of it.
  auto gate = std::make_shared<test::TGate>();
  // A copy for the handler, which runs later and may run again for another request.
  const std::string release = site.release();
  site.answer(std::string(TReleaseSite::assets) + "yt-dlp",
              [gate, release](const TRequest&, TConnection& c) {
                // The full length is announced although only half the body follows at first, so
                // the client knows that more is to come and keeps waiting. A release of 5 bytes
                // would go out as 2 and then 3.
                if (!c.send("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(release.size()) +
                            "\r\n\r\n") ||
                    !c.send(std::string_view(release).substr(0, release.size() / 2)))
                  return;
                // Reaching this point is what the tests wait for; it proves that the client is in
                // the middle of its fetch. Once the gate is open, later requests pass through
                // without stopping.
                c.hold(*gate);
                c.send(std::string_view(release).substr(release.size() / 2));
              });
  return gate;
}

// A second clipwell that comes while the first fetches waits for it, and finds its release
// current: they end with one verified program, fetched once.
TEST_F(YtdlpReleaseRun, TwoAtOnceEndWithOneVerifiedProgram) {
  TReleaseSite site(served_version, release_key());
  const auto gate = hold_halfway(site);
  const auto first = start(site.address());
  // The second run may start only when the first is surely fetching and so holds the lock. Started
  // sooner, it might get the lock first.
  ASSERT_TRUE(gate->wait_reached(std::chrono::minutes(2))) << "the first never fetched";
  const auto second = start(site.address());
  const bool waited = test::wait_until([&] { return test::waits_for_lock(second->pid()); },
                                       std::chrono::minutes(2));
  // Opened before the result is checked, so the first run can finish even if the second never came
  // to the lock.
  gate->open();
  EXPECT_TRUE(waited) << "the second never waited for the first";
  const TRunOutcome one = first->wait();
  const TRunOutcome two = second->wait();
  EXPECT_EQ(one.exit_code, 0) << one.errors;
  EXPECT_EQ(one.output, installed_line());
  EXPECT_EQ(two.exit_code, 0) << two.errors;
  // Reporting the release as current shows that the second run looked at the installed program
  // after it got the lock, not before.
  EXPECT_EQ(two.output, current_line());
  EXPECT_EQ(site.asked_for("yt-dlp"), 1);
  EXPECT_TRUE(test::read_file(program()) == site.release());
  EXPECT_EQ(names(), (std::set<std::string>{".lock", "yt-dlp"}));
}

// Killed in the middle of the fetch, it leaves the program before as it was; what it left
// besides goes with the next run, which installs the release.
TEST_F(YtdlpReleaseRun, AKilledFetchLeavesTheOneBeforeAndTheNextRunFinishesIt) {
  const TSnapshot before = install_before(earlier_version);
  TReleaseSite site(served_version, release_key());
  const auto gate = hold_halfway(site);
  {
    // The block ends the killed run's object before the folder is looked at, so the process no
    // longer changes what is counted below.
    const auto killed = start(site.address());
    ASSERT_TRUE(gate->wait_reached(std::chrono::minutes(2))) << "it never fetched";
    killed->kill();
  }
  EXPECT_TRUE(snapshot(program()) == before);
  std::set<std::string> left = names();
  // The lock, the old program and one working folder with the half-fetched file.
  EXPECT_EQ(left.size(), 3u);
  left.erase(".lock");
  left.erase("yt-dlp");
  ASSERT_EQ(left.size(), 1u);
  // The pattern of a working folder's name, by which the next run can tell it from other files and
  // sweep it.
  EXPECT_TRUE(left.begin()->starts_with(".") && left.begin()->ends_with(".d")) << *left.begin();
  // The next run meets the same handler, which would hold it halfway too if the gate stayed shut.
  gate->open();
  const TRunOutcome next = update(site.address());
  EXPECT_EQ(next.exit_code, 0) << next.errors;
  EXPECT_EQ(next.output, installed_line());
  EXPECT_TRUE(test::read_file(program()) == site.release());
  EXPECT_EQ(names(), (std::set<std::string>{".lock", "yt-dlp"}));
}

// Every fetch goes through the proxy of the settings, with its credentials.
TEST_F(YtdlpReleaseRun, TheProxyOfTheSettingsCarriesEveryFetch) {
  // Here the release site plays the proxy: it answers requests that name another address in full.
  TReleaseSite proxy(served_version, release_key());
  fs::create_directories(home / "config/tarnwick");
  // The stream is a temporary, so it is closed at the end of this statement and the settings are
  // on disk before the run starts.
  std::ofstream(home / "config/tarnwick/clipwell.conf")
      << "[General]\nproxy=1\nserver=127.0.0.1\nport=" << proxy.port()
      << "\nusername=alice\npassword=s3cret\n";
  // Nothing listens at the releases address itself: only the proxy can answer.
  const std::string origin = "http://127.0.0.1:" + std::to_string(test::free_port());
  const TRunOutcome outcome = update(origin + TReleaseSite::latest);
  EXPECT_EQ(outcome.exit_code, 0) << outcome.errors;
  EXPECT_EQ(outcome.output, installed_line());
  const std::vector<TRequest> requests = proxy.requests();
  // Three files with two requests each: one at the address of the latest release and one where
  // that redirects. The redirected requests have to use the proxy as well.
  EXPECT_EQ(requests.size(), 6u);
  for (const TRequest& request : requests) {
    // A proxy is sent the whole address and not just the path, so the target still begins with the
    // origin that nobody serves.
    EXPECT_TRUE(request.target.starts_with(origin + "/releases/")) << request.target;
    // Basic credentials are the name and the password joined by a colon, in base64. They are
    // expected on every request, not only on the first.
    EXPECT_EQ(request.header("Proxy-Authorization"),
              "Basic " + QByteArray("alice:s3cret").toBase64().toStdString());
  }
}

// ---- In the program's own process ----

// Stop ends a fetch at once: nothing is installed, and nothing is left behind.
TEST_F(YtdlpReleaseRun, StopEndsTheUpdateAndChangesNothing) {
  const TSnapshot before = install_before(earlier_version);
  TReleaseSite site(served_version, release_key());
  const auto gate = hold_halfway(site);
  TStopSignal stop;
  QTimer poll;
  // The timer fires in this same thread, so it works only because update_ytdlp lets Qt's events
  // run while it waits. The stop is raised once half the program has been sent, never before the
  // fetch.
  QObject::connect(&poll, &QTimer::timeout, [&] {
    if (gate->reached()) stop.raise();
  });
  poll.start(10);
  TYtdlpUpdateRequest request;
  request.source = {site.address(), release_key().public_key_file()};
  request.data_folder = data().string();
  // The request holds only a pointer, so the signal has to outlive the call.
  request.stop = &stop;
  const TYtdlpUpdateResult result = update_ytdlp(request);
  poll.stop();
  // The handler is still held halfway at this point; opening the gate lets it end before the site
  // goes.
  gate->open();
  // Without this, an update that ended for another reason before the fetch could look like a stop
  // that worked.
  EXPECT_TRUE(gate->reached()) << result.message;
  EXPECT_EQ(result.end, TYtdlpUpdateResult::TEnd::stopped) << result.message;
  EXPECT_EQ(result.message, "yt-dlp was not updated: stopped");
  EXPECT_TRUE(snapshot(program()) == before);
  // Unlike a killed run, a stopped one still gets to clear away its working folder; only the lock
  // stays.
  EXPECT_EQ(names(), (std::set<std::string>{".lock", "yt-dlp"}));
}

// A job asks the newer of clipwell's own yt-dlp and the one on PATH, unless the setting names
// one; --version names the one it asks.
TEST_F(YtdlpReleaseRun, AJobAsksTheNewerOfItsOwnAndTheOneOnPath) {
  const std::string on_path = find_ytdlp("yt-dlp");
  if (on_path.empty()) GTEST_SKIP() << "yt-dlp is not installed (scripts/setup installs it)";
  // The cases below depend on this version lying between old_version and served_version, so
  // another yt-dlp on PATH ends the test here.
  ASSERT_EQ(ytdlp_version(on_path), "2023.03.04");
  // find_ytdlp runs in this process, not in a started one, so the data folder has to be set in the
  // test's own environment before clipwell's own program is looked for.
  const TEnvironmentVariable data_home("XDG_DATA_HOME", (home / "data").string());
  const std::string own = program().string();
  const TTempFolder elsewhere;
  struct TCase {
    // Each state is built in an emptied data folder. An empty setting leaves the choice to the
    // versions, and asked is the path that must win.
    const char* what;
    std::function<void()> arrange;
    std::string setting;
    std::string asked;
  };
  const std::vector<TCase> cases = {
      {"none of its own", [] {}, "", on_path},
      {"a newer one of its own", [&] { install_before(served_version); }, "", own},
      {"an older one of its own", [&] { install_before(old_version); }, "", on_path},
      {"the setting's", [&] { install_before(served_version); }, on_path, on_path},
      {"a link of its own",
       [&] {
         // The program behind the link is newer than the one on PATH and could run, so only its
         // being a link can rule it out.
         test::write_file(elsewhere / "yt-dlp", test::ytdlp_build(served_version));
         fs::permissions(elsewhere / "yt-dlp", fs::perms::owner_all);
         fs::create_directories(data());
         fs::create_symlink(elsewhere / "yt-dlp", program());
       },
       "", on_path},
      {"one of its own that may not run",
       [&] {
         install_before(served_version);
         // Leaves 0600: the file can be read and is newer, but without the right to run it the one
         // on PATH is chosen.
         fs::permissions(program(), fs::perms::owner_read | fs::perms::owner_write);
       },
       "", on_path},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(data());
    c.arrange();
    EXPECT_EQ(find_ytdlp(c.setting), c.asked);
  }
  // The older one, once asked, replaced by a newer: that one is asked its version anew.
  install_before(old_version);
  // This makes the old program's version known. The newer one then takes the same path, so an
  // answer remembered by path alone would still call it 2020.01.01 and choose the wrong one.
  EXPECT_EQ(find_ytdlp(""), on_path);
  install_before(served_version);
  EXPECT_EQ(find_ytdlp(""), own);

  const TRunOutcome version =
      TProgramRun({CLIPWELL_BINARY, "--version"}, environment("http://127.0.0.1:1/")).wait();
  EXPECT_EQ(version.exit_code, 0) << version.errors;
  // The newlines on both sides make this match a whole line, with the chosen path and then its
  // version.
  EXPECT_NE(version.output.find("\nyt-dlp: " + own + " " + served_version + "\n"),
            std::string::npos)
      << version.output;
}

}  // namespace
}  // namespace clipwell
