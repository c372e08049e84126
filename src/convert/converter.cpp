#include "convert/converter.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "download/file_stream.h"
#include "download/resume_record.h"
#include "text/text.h"

namespace clipwell {

namespace {

// The converter's last line as the failure message quotes it: ": " and the line, or nothing. The
// files it names by their descriptor paths mean nothing to the user, so such a name before the
// words is left out.
std::string converter_words(std::string line, const std::vector<std::string>& paths) {
  for (const std::string& path : paths)
    if (line.starts_with(path + ": ")) line = text_trim(line.substr(path.size() + 2));
  return line.empty() ? "" : ": " + line;
}

// How much of the converter's report of its inputs is read: far more than the lines of any
// real file's streams, bounded all the same.
constexpr std::size_t report_limit = 1 << 20;

// What a failed run of the converter says: nothing when it ended well.
std::string run_failure(const TRunResult& run, const std::vector<std::string>& paths) {
  if (run.cancelled) return "The conversion was cancelled";
  if (!run.started) return "The converter could not be started (" + run.error + ")";
  if (run.exit_code < 0) return "The converter stopped unexpectedly";
  if (run.exit_code != 0)
    return "The conversion failed (the converter ended with code " + std::to_string(run.exit_code) +
           converter_words(run.last_line, paths) + ")";
  return {};
}

// Runs the converter on the download (and the sound beside it) into a new file of its own in the
// save folder and gives that file the target's name once it is good. For FLV from the services'
// own roads, an input that the converter cannot read or start for is left to be moved as it is:
// move_instead says so.
TPlaced convert(const TConverterFile& converter, const TFileStream& download,
                const TFileStream* sound, TOutputPlace& place, int format_index,
                TConversionReport& job, TStopSignal& abandon, bool& move_instead) {
  // The very files downloaded, whatever stands at their names by now.
  std::vector<int> sources;
  for (const TFileStream* file : {&download, sound}) {
    if (!file) continue;
    const int source = reopen_read_only(file->descriptor());
    if (source < 0) {
      const std::string reason = std::strerror(errno);
      for (const int open : sources) ::close(open);
      return {"The download could not be read (" + reason + ")"};
    }
    sources.push_back(source);
  }
  const auto close_sources = [&sources] {
    for (const int source : sources) ::close(source);
  };
  std::vector<std::string> inputs;
  for (const int source : sources) inputs.push_back(descriptor_path(source));
  job.converting(true);
  // MP4, MP3 and FLV depend on what the inputs hold, which the converter itself reports.
  std::optional<TInputStreams> streams;
  if (format_index == 2 || format_index == 4 || format_index == 5) {
    const TRunResult report =
        run_and_wait(converter.program(), probe_arguments(inputs), sources, &abandon, report_limit);
    if (!report.cancelled && report.started)
      streams = read_input_report(report.output, inputs.size());
    // The converter ends its report with code 1, as no output is named; an input that it could
    // not read makes its last line say why.
    std::string failure;
    if (!streams) {
      failure = run_failure(report, inputs);
      if (failure.empty()) failure = "The converter did not say what the download holds";
    } else if (format_index == 5 && !streams->audio)
      failure = "The download holds no sound to save as MP3";
    else if (!streams->video && !streams->audio)
      failure = "The download holds neither video nor sound";
    if (!failure.empty()) {
      job.converting(false);
      close_sources();
      // For FLV, what the converter cannot read (or not start for) is moved as it came, as the
      // old services' Flash video always was taken on trust; a cancel keeps it as a download.
      // Today's sites serve no such video, so there it is a failure that keeps the download.
      move_instead = format_index == 2 && !sound && !report.cancelled && place.flash_on_trust;
      return move_instead ? TPlaced{} : TPlaced{failure};
    }
  }
  std::optional<TFileStream> part;
  try {
    // Hidden like the converter until it takes the target's name.
    part.emplace(place.folder, working_name(".part"), TFileStream::TCreate::new_file);
  } catch (const std::exception& failure) {
    job.converting(false);
    close_sources();
    return {failure.what()};
  }
  const std::string to = descriptor_path(part->descriptor());
  std::vector<int> inherited = sources;
  inherited.push_back(part->descriptor());
  const TRunResult run =
      run_and_wait(converter.program(), converter_arguments(format_index, inputs, to, streams),
                   inherited, &abandon);
  job.converting(false);
  close_sources();
  struct stat written {};
  const bool has_data = ::fstat(part->descriptor(), &written) == 0 && written.st_size > 0;
  std::vector<std::string> paths = inputs;
  paths.push_back(to);
  TPlaced placed{run_failure(run, paths)};
  if (placed.failure.empty()) {
    if (!has_data)
      placed.failure = "The conversion produced no video";
    else if (part->stands())
      placed = put_in_place(place, part->name(), job);
    else
      placed.failure = "The conversion's output was taken away from the save folder";
  }
  // What the converter left is incomplete or has gone; the old target stays as it was.
  if (!placed.failure.empty() && !placed.kept_beside) part->remove();
  part->close();
  return placed;
}

// The download holds Flash video, as far as its first bytes tell.
bool download_holds_flash_video(const TFileStream& download) {
  const int fd = reopen_read_only(download.descriptor());
  if (fd < 0) return false;
  const bool flash = holds_flash_video(fd);
  ::close(fd);
  return flash;
}

}  // namespace

void make_output(TConverterFile converter, TFileStream& download, TOutputPlace place,
                 int format_index, TConversionReport& job, TStopSignal& abandon,
                 TFileStream* sound) {
  TPlaced placed;
  // The download itself takes the target's name: Flash video saved as FLV.
  bool moved = false;
  if (format_index >= 0 && format_index <= 5) {
    moved = format_index == 2 && !sound && download_holds_flash_video(download);
    if (!moved)
      placed = convert(converter, download, sound, place, format_index, job, abandon, moved);
    // The download already is the Flash video: it takes the target's name in one step, so the
    // old target is replaced only by the whole new file.
    if (moved)
      placed = download.stands() ? put_in_place(place, download.name(), job)
                                 : TPlaced{"The download was taken away from the save folder"};
  } else {
    placed.failure = "There is no output format " + std::to_string(format_index);
  }
  // The Flash video is the download itself: what the next Start would need goes with its name.
  if (moved && (placed.failure.empty() || placed.kept_beside)) remove_record(download.descriptor());
  const bool cancelled = abandon.raised();
  // A download that was whole stays when the conversion did not come to an end, also when it
  // was cancelled: the next Start converts it without fetching it again. The download goes
  // first, then the sound, then the converter.
  const bool failed = !placed.failure.empty() && !placed.kept_beside;
  const bool kept = failed && !place.download_is_copy && download.stands();
  if (!kept) download.remove();
  download.close();
  const bool sound_kept = failed && sound && sound->stands();
  if (sound) {
    if (!sound_kept) sound->remove();
    sound->close();
  }
  converter.remove();
  job.enable_all();
  if (placed.failure.empty() || cancelled) return;
  if (kept)
    placed.failure += ". " + place.folder.kept_as("downloaded video", "was", download.name());
  if (sound_kept)
    placed.failure += ". " + place.folder.kept_as("downloaded sound", "was", sound->name());
  throw TFailure(placed.failure);
}

}  // namespace clipwell
