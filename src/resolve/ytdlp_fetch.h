#pragma once
// Streams that come only as a manifest of fragments (HLS, DASH): yt-dlp fetches them itself, in
// a private working folder inside the save folder, while its progress lines drive the gauge.

#include <QDate>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "download/file_stream.h"
#include "download/progress.h"
#include "download/save_folder.h"
#include "event/stop_signal.h"
#include "http/session.h"
#include "resolve/ytdlp.h"

namespace clipwell {

// The format choice that fetches the streams of an earlier answer: their ids joined by "+" (the
// video, then the sound to join to it).
std::string ytdlp_format_ids(const std::vector<TYtdlpStream>& streams);

// The marker that begins each of the progress lines that fetch_with_ytdlp asks yt-dlp for.
inline constexpr std::string_view ytdlp_progress_marker = "[clipwell-progress]";

// One of those lines, read: the bytes of the stream being fetched so far, its size when known,
// else yt-dlp's estimate (0: neither), and the stream it is about.
struct TYtdlpProgressLine {
  std::int64_t downloaded = 0;
  std::int64_t total = 0;
  bool estimated = false;  // the total is yt-dlp's guess (fragments), not a length it was told
  std::string part;
};

// None when the line is no progress line, or one whose figures are not sizes.
std::optional<TYtdlpProgressLine> parse_ytdlp_progress(std::string_view line);

// The arguments for fetching formats of link into "media.<ending>" in the working folder (the
// program's working directory), the link last after "--"; merger, when set, is the FFmpeg that
// joins video and sound.
std::vector<std::string> ytdlp_fetch_arguments(const std::string& link, const std::string& formats,
                                               const std::string& merger = {});

struct TYtdlpFetchRequest {
  std::string program;  // as find_ytdlp gives it
  std::string link;     // the link that yt-dlp was asked about
  std::string formats;  // as ytdlp_format_ids gives them
  TProxyInputs proxy;
  const TSaveFolder& save_folder;
  TTransferProgress& progress;
  TStopSignal* stop = nullptr;
  // The FFmpeg program that joins separate video and sound; empty: yt-dlp looks on PATH.
  std::string merger{};
  // A run that shows no sign of life (no line of output) this long is ended.
  std::chrono::milliseconds stall_limit = std::chrono::seconds(120);
  QDate today = QDate::currentDate();  // to judge how old the yt-dlp is
};

struct TYtdlpFetchOutcome {
  enum class TEnd { fetched, stopped, failed };
  TEnd end = TEnd::failed;
  // When fetched: the file, moved into the save folder under a hidden working name, locked like
  // every working file; the job converts it and then removes it, or a later job's sweep does.
  std::unique_ptr<TFileStream> file;
  std::string extension;  // the ending yt-dlp gave the file: "mp4", "mkv", ...
  std::string message;    // when failed: why, yt-dlp's own error line where it gave one
};

// Runs yt-dlp on the link with standard input from the null device and the proxy in its
// environment only, in a new working folder of the save folder, and waits in a local event
// loop. Its progress lines drive the progress. Stop ends it and everything it started at once,
// and so does a run without a sign of life for the stall limit, with a message. Whatever the
// end, the working folder goes with all in it; only the fetched file stays, handed back.
TYtdlpFetchOutcome fetch_with_ytdlp(const TYtdlpFetchRequest& request);

}  // namespace clipwell
