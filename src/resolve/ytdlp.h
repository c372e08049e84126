#pragma once
// The yt-dlp road: the extractor program asked about a link it knows, as a child process on its
// command line, for the title and the stream addresses that our own transfer then fetches.

#include <QDate>
#include <QProcessEnvironment>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "event/stop_signal.h"
#include "http/session.h"
#include "process/child_run.h"

namespace clipwell {

// The program used when the setting names none: found on PATH.
inline constexpr const char* ytdlp_default_program = "yt-dlp";

// The program to run: the setting's text when it names one (a name without a slash is looked up
// on PATH); else the newer of clipwell's own (own_ytdlp) and yt-dlp on PATH, by their versions.
// Empty when nothing runnable stands there.
std::string find_ytdlp(std::string_view setting);

// The arguments for asking about link, the link last after "--" so that it is never an option.
std::vector<std::string> ytdlp_arguments(const std::string& link);

// The format choice: one file over plain HTTP first, else separate video and audio over HTTP
// (H.264 or VP9 with AAC or Opus, at most 1080 lines), else whatever yt-dlp can fetch.
extern const char* const ytdlp_format_choice;

// The environment for yt-dlp: this process's own without any proxy variable (our own transfer
// ignores them too), and with http_proxy and https_proxy naming the proxy of the settings when
// it is on, its credentials percent-encoded: never on the command line, which every user of the
// machine can read. Fails as make_session does when the port is not a port.
QProcessEnvironment ytdlp_environment(const TProxyInputs& proxy);

// The version yt-dlp gives ("2023.03.04"); empty when it cannot say within a few seconds.
std::string ytdlp_version(const std::string& program, TStopSignal* stop = nullptr);

// The release day in a version such as "2023.03.04" or "2024.10.22.232845"; none otherwise.
std::optional<QDate> ytdlp_release_date(std::string_view version);

// A release older than this may no longer know today's sites.
inline constexpr int ytdlp_outdated_days = 90;

// The note added to a failure when that version is older than ytdlp_outdated_days on today;
// empty when it is newer or its date cannot be read.
std::string ytdlp_outdated_note(std::string_view version, QDate today);

// How a failure of yt-dlp's is told: when the program did not end when it was killed, with that
// (its version is not asked then, which would wait on the same file system); else, when it is
// outdated, with the note above. None when stop was raised while its version was asked.
std::optional<std::string> told_ytdlp_failure(const std::string& failure,
                                              const TChildRun::TResult& run,
                                              const std::string& program, TStopSignal* stop,
                                              QDate today);

// The longest line of yt-dlp's output kept for a message.
inline constexpr std::size_t ytdlp_line_limit = 300;

// A line as a message may show it: without control characters, trimmed, bounded.
std::string ytdlp_shown_line(std::string_view line);

// How a stream is fetched: over plain HTTP by our own transfer, or as a manifest of fragments
// (HLS, DASH) that only yt-dlp itself can fetch.
enum class TStreamKind { direct, manifest };

struct TYtdlpStream {
  std::string address;   // http or https only
  std::string protocol;  // as yt-dlp names it: "https", "m3u8_native", ...
  TStreamKind kind = TStreamKind::direct;
  std::vector<std::string> header_lines;  // "User-Agent: ...", "Referer: ...", "Cookie: ..."
  std::string format_id;
  std::string extension;    // "mp4", "webm", ...
  std::string video_codec;  // empty when unknown; "none" for sound alone
  std::string audio_codec;
  std::int64_t size = 0;    // bytes, as yt-dlp gives or guesses them; 0: unknown
  bool size_exact = false;  // the size is the file's own (yt-dlp's "filesize"), not a guess
  double bitrate = 0;       // kbit/s; 0: unknown
};

// The part of the two streams' bytes that the first is expected to make, for one gauge over
// both: by their sizes, else by their bitrates, else a video's usual part of its sound.
double first_stream_share(const TYtdlpStream& first, const TYtdlpStream& second);

struct TYtdlpVideo {
  std::string title;  // through the file-name filter: no path, no odd character
  std::string id;     // yt-dlp's identifier of the video, filtered the same way
  // One stream with video and sound, or the video and then the sound, to be joined.
  std::vector<TYtdlpStream> streams;
};

// Reads yt-dlp's answer. Fails with a message when it is no JSON object, holds no usable format,
// or names an address of a scheme other than http and https or a protocol we cannot fetch. Of a
// playlist the first video is taken.
TYtdlpVideo parse_ytdlp_answer(std::string_view answer);

struct TYtdlpRequest {
  std::string program;  // as find_ytdlp gives it
  std::string link;
  TProxyInputs proxy;
  TStopSignal* stop = nullptr;
  std::chrono::milliseconds time_limit = std::chrono::seconds(120);
  std::size_t answer_limit = 16 * 1024 * 1024;
  QDate today = QDate::currentDate();  // to judge how old the yt-dlp is
};

struct TYtdlpResult {
  enum class TOutcome { found, stopped, failed };
  TOutcome outcome = TOutcome::failed;
  TYtdlpVideo video;    // when found
  std::string message;  // when failed: why, yt-dlp's own error line where it gave one
};

// Runs yt-dlp on the link and waits in a local event loop: Stop kills it and ends the wait at
// once, and so do the time limit and an answer past its limit, with a message. Its answer is
// one line: once that line has come whole, it has answered, and it is ended if it lingers.
// Standard input is the null device; the proxy reaches it through its environment only. A
// failure of an outdated yt-dlp says so and asks for an update.
TYtdlpResult ask_ytdlp(const TYtdlpRequest& request);

}  // namespace clipwell
