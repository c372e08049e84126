#include "resolve/ytdlp_fetch.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "download/room.h"
#include "download/working_folder.h"
#include "download/working_name.h"
#include "resolve/ytdlp_run.h"
#include "text/text.h"

namespace clipwell {

namespace {

// The name the fetched file gets in the working folder, before yt-dlp's ending.
constexpr std::string_view media_stem = "media.";
// The longest line of standard output taken in; a longer one is no progress line of ours.
constexpr std::size_t output_line_limit = 4096;
// Sizes beyond this are no sizes (2^53: where a double stops counting bytes one by one).
constexpr double size_limit = 9007199254740992.0;

// A size as yt-dlp prints it: "12345", "4080.0"; "NA" when it has none. None when the text is
// neither.
std::optional<std::int64_t> size_of(std::string_view text) {
  if (text == "NA" || text == "None") return 0;
  if (text.empty() || text.size() > 40) return std::nullopt;
  for (const char c : text)
    if (!((c >= '0' && c <= '9') || c == '.')) return std::nullopt;
  const std::string copy(text);
  char* end = nullptr;
  const double value = std::strtod(copy.c_str(), &end);
  if (end != copy.c_str() + copy.size() || !std::isfinite(value) || value < 0 ||
      value >= size_limit)
    return std::nullopt;
  return static_cast<std::int64_t>(value);
}

// The gauge over every stream fetched in turn: each begins at zero in yt-dlp's lines, so the
// bytes of those done before are added.
class TGaugeDriver {
 public:
  explicit TGaugeDriver(TTransferProgress& progress) : m_progress(progress) {}
  void take(const TYtdlpProgressLine& line) {
    // A fragment fetched again may take the count back a little; only another id is another
    // stream.
    if (line.part != m_part) {
      m_before += m_downloaded;
      m_downloaded = 0;
      m_part = line.part;
    }
    m_downloaded = line.downloaded;
    const std::int64_t count = m_before + m_downloaded;
    // An estimate may fall short of what has arrived already; the gauge never passes the end.
    const std::int64_t total = line.total > 0 ? std::max(m_before + line.total, count) : 0;
    m_total = total;
    if (!m_begun) {
      m_progress.on_work_begin(total);
      m_begun = true;
    } else {
      m_progress.on_expected(total);
    }
    m_progress.on_work(count);
    m_estimated = line.estimated;
  }
  // The bytes that the streams are to hold in all (0: unknown), those in hand, and whether the
  // whole is a guess.
  std::int64_t total() const { return m_total; }
  std::int64_t count() const { return m_before + m_downloaded; }
  bool estimated() const { return m_estimated; }

 private:
  TTransferProgress& m_progress;
  bool m_begun = false;
  std::string m_part;
  std::int64_t m_before = 0;
  std::int64_t m_downloaded = 0;
  std::int64_t m_total = 0;
  bool m_estimated = false;
};

// Why what yt-dlp is fetching cannot fit into the folder; empty when it can, or when it cannot
// be told. A guessed size is taken with a quarter to spare, as guesses from the first fragments
// run over or under.
std::string room_problem_of(const TGaugeDriver& gauge, int folder) {
  if (gauge.total() <= 0) return {};
  std::int64_t total = gauge.total();
  if (gauge.estimated()) total = gauge.count() + (total - gauge.count()) * 4 / 5;
  return room_problem(folder, total, gauge.count());
}

// Runs yt-dlp in the working folder (its working directory, entered by descriptor, so that the
// save folder's path is never followed again) until it ends, stop is raised, it stays silent
// past the stall limit or names a size that the folder cannot hold (room_problem says then why).
TChildRun::TResult run_fetch(const TYtdlpFetchRequest& request,
                             const QProcessEnvironment& environment, int folder,
                             std::string& room_problem) {
  TChildRun run(ytdlp_program(request.program,
                              ytdlp_fetch_arguments(request.link, request.formats, request.merger),
                              environment, folder));
  TGaugeDriver gauge(request.progress);
  run.on_output_line(
      [&](std::string_view line) {
        if (const auto progress = parse_ytdlp_progress(line)) {
          gauge.take(*progress);
          // A folder that cannot hold the video ends the fetch now, not when the disk is full.
          if (room_problem.empty()) room_problem = room_problem_of(gauge, folder);
          if (!room_problem.empty()) run.cut();
        }
        if (line.starts_with("[Merger]")) run.hold_stall();
      },
      output_line_limit);
  const TTransferProgress::TFinishGuard shown(request.progress);
  return run.run({.stop = request.stop, .stall_limit = request.stall_limit});
}

// The names in the folder, links and all.
std::vector<std::string> names_in(int fd) {
  std::vector<std::string> names;
  const int listing = ::openat(fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  DIR* folder = listing >= 0 ? ::fdopendir(listing) : nullptr;
  if (!folder) {
    if (listing >= 0) ::close(listing);
    return names;
  }
  while (const dirent* entry = ::readdir(folder)) {
    const std::string_view name = entry->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
  }
  ::closedir(folder);
  return names;
}

// The ending of a finished file of yt-dlp's, "media.<ending>"; empty for anything else (its
// unfinished ".part", a stream not yet joined, "media.f137.mp4", its own notes).
std::string finished_ending(std::string_view name) {
  if (!name.starts_with(media_stem)) return {};
  const std::string_view ending = name.substr(media_stem.size());
  if (ending.empty() || ending.find('.') != std::string_view::npos || ending == "part" ||
      ending == "ytdl" || ending == "temp")
    return {};
  return std::string(ending);
}

// Moves the finished file from the working folder into the save folder under a hidden working
// name, locked first so that no sweep takes it on the way, and never over another file.
std::unique_ptr<TFileStream> hand_over(const TWorkingFolder& work, const std::string& name,
                                       const TSaveFolder& save_folder) {
  const int fd = ::openat(work.descriptor(), name.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC);
  struct stat info {};
  if (fd < 0 || ::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode) || info.st_nlink != 1 ||
      ::flock(fd, LOCK_SH | LOCK_NB) != 0) {
    if (fd >= 0) ::close(fd);
    throw TFailure("yt-dlp's file \"" + work.path() + "/" + name + "\" could not be taken");
  }
  for (int attempt = 0; attempt < 100; ++attempt) {
    const std::string target = working_name(".part");
    int moved = ::renameat2(work.descriptor(), name.c_str(), save_folder.descriptor(),
                            target.c_str(), RENAME_NOREPLACE);
    if (moved != 0 && (errno == EINVAL || errno == ENOSYS)) {
      // A file system without the flag: the name is random and was free a moment ago.
      struct stat there {};
      if (::fstatat(save_folder.descriptor(), target.c_str(), &there, AT_SYMLINK_NOFOLLOW) == 0)
        continue;
      moved = ::renameat(work.descriptor(), name.c_str(), save_folder.descriptor(), target.c_str());
    }
    if (moved != 0) {
      if (errno == EEXIST) continue;
      const int error = errno;
      ::close(fd);
      throw TFailure("Cannot create file \"" + save_folder.path_of(target) + "\". " +
                     std::strerror(error));
    }
    if (!stands_at(fd, save_folder.descriptor(), target)) break;
    return std::make_unique<TFileStream>(save_folder, target, fd);
  }
  ::close(fd);
  throw TFailure("yt-dlp's file \"" + work.path() + "/" + name + "\" could not be taken");
}

// yt-dlp's error line in brackets, where it gave one; its other lines say nothing to a user.
std::string error_note(const std::string& line) {
  return line.starts_with("ERROR:") ? " (" + line + ")" : std::string();
}

std::string seconds_of(std::chrono::milliseconds time) {
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(time).count();
  return std::to_string(std::max<long long>(seconds, 1)) + " s";
}

}  // namespace

std::string ytdlp_format_ids(const std::vector<TYtdlpStream>& streams) {
  std::string ids;
  for (const TYtdlpStream& stream : streams) ids += (ids.empty() ? "" : "+") + stream.format_id;
  return ids;
}

std::optional<TYtdlpProgressLine> parse_ytdlp_progress(std::string_view line) {
  if (!line.starts_with(ytdlp_progress_marker)) return std::nullopt;
  line.remove_prefix(ytdlp_progress_marker.size());
  std::string_view fields[4];
  for (int i = 0; i < 3; ++i) {
    if (!line.starts_with(' ')) return std::nullopt;
    line.remove_prefix(1);
    const std::size_t end = std::min(line.find(' '), line.size());
    fields[i] = line.substr(0, end);
    line.remove_prefix(end);
  }
  // The stream's id is the rest, blanks and all.
  if (line.starts_with(' ')) line.remove_prefix(1);
  fields[3] = line;
  const auto downloaded = size_of(fields[0]);
  const auto total = size_of(fields[1]);
  const auto estimate = size_of(fields[2]);
  if (!downloaded || !total || !estimate || fields[0] == "NA") return std::nullopt;
  TYtdlpProgressLine progress;
  progress.downloaded = *downloaded;
  progress.total = *total > 0 ? *total : *estimate;
  progress.estimated = *total == 0 && *estimate > 0;
  progress.part = std::string(fields[3]);
  return progress;
}

std::vector<std::string> ytdlp_fetch_arguments(const std::string& link, const std::string& formats,
                                               const std::string& merger) {
  // No configuration file of the user's may change what is fetched or where it goes. The file's
  // time is the fetch's, as for every download; fix-ups are left to our own converter, which
  // reads the stream whatever its container. Each progress line is a line of its own, ours.
  std::vector<std::string> arguments = {
      "--ignore-config",
      "--no-playlist",
      "--playlist-items",
      "1",
      "--no-cache-dir",
      "--no-mtime",
      "--fixup",
      "never",
      // A video with a fragment missing is no video fetched.
      "--abort-on-unavailable-fragment",
      "--newline",
      "--progress-template",
      "download:" + std::string(ytdlp_progress_marker) +
          " %(progress.downloaded_bytes)s %(progress.total_bytes)s"
          " %(progress.total_bytes_estimate)s %(info.format_id)s",
      "--format=" + formats,
      "--output",
      std::string(media_stem) + "%(ext)s",
  };
  if (!merger.empty()) arguments.push_back("--ffmpeg-location=" + merger);
  arguments.push_back("--");
  arguments.push_back(link);
  return arguments;
}

namespace {

// The one file that a run that ended well left in the working folder, handed over; a message
// when it left none, several, or video and sound unjoined, which is no failure of yt-dlp's.
void take_fetched(const TWorkingFolder& work, const TChildRun::TResult& run,
                  const TSaveFolder& save_folder, TYtdlpFetchOutcome& outcome) {
  std::vector<std::string> finished;
  bool apart = false;
  for (const std::string& name : names_in(work.descriptor())) {
    if (!finished_ending(name).empty())
      finished.push_back(name);
    else if (name.starts_with(std::string(media_stem) + "f"))
      apart = true;
  }
  if (finished.size() != 1) {
    outcome.message =
        !finished.empty() ? "yt-dlp left more than one file, and it is not clear which is the video"
        : apart ? "yt-dlp could not join the video and its sound; it needs FFmpeg for that"
                : "yt-dlp ended without fetching the video" + error_note(run.error_line);
    return;
  }
  outcome.extension = ytdlp_shown_line(finished_ending(finished.front()));
  outcome.file = hand_over(work, finished.front(), save_folder);
  outcome.end = TYtdlpFetchOutcome::TEnd::fetched;
}

// Why the run fetched nothing; empty when it ended well.
std::string fetch_failure(const TChildRun::TResult& run, const TYtdlpFetchRequest& request) {
  switch (run.end) {
    case TChildRun::TEnd::timed_out:
    case TChildRun::TEnd::stalled:
      return "yt-dlp made no progress for " + seconds_of(request.stall_limit) +
             error_note(run.error_line);
    default:
      return ytdlp_run_failure(run);
  }
}

}  // namespace

TYtdlpFetchOutcome fetch_with_ytdlp(const TYtdlpFetchRequest& request) {
  TYtdlpFetchOutcome outcome;
  if (request.program.empty()) {
    outcome.message = "yt-dlp was not found";
    return outcome;
  }
  if (request.formats.empty()) {
    outcome.message = "yt-dlp was given no format to fetch";
    return outcome;
  }
  if (request.stop && request.stop->raised()) {
    outcome.end = TYtdlpFetchOutcome::TEnd::stopped;
    return outcome;
  }
  std::optional<TChildRun::TResult> run;
  std::string failure;
  try {
    const QProcessEnvironment environment = ytdlp_environment(request.proxy);
    TWorkingFolder work(request.save_folder);
    std::string room_problem;
    run = run_fetch(request, environment, work.descriptor(), room_problem);
    switch (run->end) {
      case TChildRun::TEnd::stopped:
        outcome.end = TYtdlpFetchOutcome::TEnd::stopped;
        return outcome;
      case TChildRun::TEnd::not_started:
        outcome.message = "yt-dlp could not be started: " + ytdlp_shown_line(run->start_error);
        return outcome;
      case TChildRun::TEnd::cut:
        outcome.message = with_left_running_note(room_problem, *run);
        return outcome;
      default:
        failure = fetch_failure(*run, request);
        if (!failure.empty()) break;
        take_fetched(work, *run, request.save_folder, outcome);
        return outcome;
    }
  } catch (const TFailure& refused) {
    outcome.message = refused.what();
    return outcome;
  }
  const auto told = told_ytdlp_failure(failure, *run, request.program, request.stop, request.today);
  if (!told) outcome.end = TYtdlpFetchOutcome::TEnd::stopped;
  outcome.message = told.value_or("");
  return outcome;
}

}  // namespace clipwell
