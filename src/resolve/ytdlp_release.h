#pragma once
// clipwell's own yt-dlp: the release's zipimport build, fetched with our own HTTP client, its
// SHA2-256SUMS checked with gpgv against the release key that the package ships and the file
// against its line there, and only then installed into clipwell's data folder, whole or not at
// all, never older than the one it replaces.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "event/stop_signal.h"
#include "http/session.h"

namespace clipwell {

// Where the current release lies, and the files of it that are fetched.
inline constexpr const char* ytdlp_releases_address =
    "https://github.com/yt-dlp/yt-dlp/releases/latest/download/";
inline constexpr const char* ytdlp_release_file = "yt-dlp";
inline constexpr const char* ytdlp_sums_file = "SHA2-256SUMS";
inline constexpr const char* ytdlp_signature_file = "SHA2-256SUMS.sig";
// The key that signs the releases, as the package installs it (relative to the program's own
// prefix: /usr/bin/clipwell finds /usr/share/clipwell/...). Its fingerprint is
// AC0CBBE6848D6A873464AF4E57CF65933B5A7581.
inline constexpr const char* ytdlp_key_file = "yt-dlp-release-key.asc";
// For tests and mirrors: the address of a folder that holds the three files, and an armored
// public key file that stands for the release key.
inline constexpr const char* ytdlp_releases_variable = "CLIPWELL_YTDLP_RELEASES";
inline constexpr const char* ytdlp_key_variable = "CLIPWELL_YTDLP_KEY";

// The release file is about 3 MB; a body past these is no release of it.
inline constexpr std::size_t ytdlp_release_cap = 64 * 1024 * 1024;
inline constexpr std::size_t ytdlp_sums_cap = 1024 * 1024;
inline constexpr std::size_t ytdlp_signature_cap = 64 * 1024;

// The zipimport build runs on python3 3.10 or later.
inline constexpr int ytdlp_python_minor = 10;

// clipwell's data folder: $XDG_DATA_HOME/clipwell when that names an absolute path, else
// $HOME/.local/share/clipwell; empty when neither is known.
std::string clipwell_data_folder();
// clipwell's own yt-dlp in it, when a file of this user's that may run stands there (a link is
// none); empty otherwise.
std::string own_ytdlp();

struct TYtdlpReleaseSource {
  std::string address;   // of the folder, ending in "/"
  std::string key_file;  // an armored OpenPGP public key
};
// The releases address and the key: the environment's (above) when set, else the real ones.
TYtdlpReleaseSource ytdlp_release_source();

// The hex SHA-256 on the line of SHA2-256SUMS that names exactly file (in lower case); none
// when no line does.
std::optional<std::string> sums_line_digest(std::string_view sums, std::string_view file);
// Below 0 when a is the older release, 0 when they are the same, above 0 when a is newer;
// none when either is no version of the form 2024.10.22 or 2024.10.22.232845.
std::optional<int> compare_ytdlp_versions(std::string_view a, std::string_view b);
// The minor version of a Python 3 in what "python3 --version" says ("Python 3.11.2" gives 11);
// none for another major version or an answer that is no version.
std::optional<int> python3_minor(std::string_view answer);
// The binary key packets of an armored OpenPGP public key block, as gpgv takes them for a
// keyring. Fails when the text holds no such block or its body is not base64.
std::string dearmored_key(std::string_view armored);

struct TYtdlpUpdateRequest {
  TYtdlpReleaseSource source = ytdlp_release_source();
  std::string data_folder = clipwell_data_folder();
  TProxyInputs proxy;
  TStopSignal* stop = nullptr;
  // While another clipwell updates, wait for it; false: say so and end.
  bool wait_for_other = true;
};

struct TYtdlpUpdateResult {
  enum class TEnd { installed, current, failed, stopped };
  TEnd end = TEnd::failed;
  std::string program;  // clipwell's own yt-dlp, when it is current
  std::string version;  // its version then
  std::string message;  // one line: what was done, or why nothing was
};

// Fetches the current release, checks it and installs it, or finds the one installed current.
// Any failure changes nothing of the yt-dlp used before and leaves no working file behind.
TYtdlpUpdateResult update_ytdlp(const TYtdlpUpdateRequest& request);

}  // namespace clipwell
