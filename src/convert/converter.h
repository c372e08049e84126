#pragma once
// The converter carried inside the program: written out for each job under a random hidden name
// in the save folder, run on the download, and deleted again.

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "download/file_stream.h"
#include "download/save_folder.h"
#include "download/working_name.h"
#include "event/stop_signal.h"

namespace clipwell {

// What the conversion needs of the window: the question about a target that appeared, and the
// idle state once the job's files are settled.
class TConversionView {
 public:
  // The overwrite question about the file at target_path; false only when the user answers No.
  // appeared: the file came while the job ran, after the question at its start (or instead of
  // it), so the question names it.
  virtual bool ask_overwrite(const std::string& target_path, bool appeared) = 0;
  virtual ~TConversionView() = default;
  virtual void enable_all() = 0;
  // The converter starts (true) or has ended (false): the window may show that it is busy.
  virtual void converting(bool running) { (void)running; }
};

// Writes the embedded resource of that type and name (letter case ignored) to a new file at
// path, owner-only and executable, never through an existing file or link, and gives a
// read-only descriptor of the file written (-1 where the system cannot give one). Fails with
// "Resource %s not found", or with the file layer's error; a partly written file is removed.
int extract_resource(std::string_view type, std::string_view name, const std::string& path);
// The same into a new file of that name in the folder.
int extract_resource(std::string_view type, std::string_view name, const TSaveFolder& folder,
                     const std::string& file_name);

// The converter written out for one job. What runs is the file behind the descriptor taken when
// it was written, so nothing put in its place in the save folder afterwards can run instead.
class TConverterFile {
 public:
  // The file at path, or at the name in the folder (a descriptor), run through descriptor.
  explicit TConverterFile(std::string path, int descriptor = -1);
  TConverterFile(const TSaveFolder& folder, std::string name, int descriptor);
  TConverterFile(TConverterFile&& other) noexcept;
  TConverterFile& operator=(TConverterFile&&) = delete;
  ~TConverterFile() { remove(); }

  const std::string& path() const { return m_path; }
  // What to start.
  std::string program() const;
  // Closes the descriptor and deletes the file, if it is still the one written; the outcome is
  // not looked at.
  void remove();

 private:
  int m_folder;
  std::string m_name;
  std::string m_path;
  int m_fd = -1;
};

// Writes the converter into the save folder: a dot (hidden), six random characters and
// "_qrtx.exe".
TConverterFile extract_converter(const TSaveFolder& save_folder);

// A stream of one of the converter's inputs, as the converter reports it.
struct TInputStream {
  int input = 0;      // 0 the download, 1 the sound that came apart from it
  int index = 0;      // among the streams of its input
  std::string codec;  // FFmpeg's name: "h264", "vp9", "aac", "opus", ...
  bool operator==(const TInputStream&) const = default;
};

// What a conversion takes from its inputs: the first video stream of the download (a cover
// picture is none) and the first sound stream of the last input (the download itself, or the
// sound beside it).
struct TInputStreams {
  std::optional<TInputStream> video, audio;
  bool operator==(const TInputStreams&) const = default;
};

// The converter's arguments that make it report what its inputs hold, and convert nothing.
std::vector<std::string> probe_arguments(const std::vector<std::string>& inputs);
// What that report (the converter's error output) says of the inputs; none when the converter
// could not read each of them.
std::optional<TInputStreams> read_input_report(std::string_view report, std::size_t inputs);

// The converter's arguments for AVI (0), MPEG (1) and WMV (3) from one input; empty for the
// others. The container is named, as the output has a name without its extension while it is
// written.
std::vector<std::string> converter_arguments(int format_index, const std::string& input,
                                             const std::string& output);
// The same from the download and, where the sound came apart from the video, the sound file
// (two inputs: the video of the first joins the sound of the second). MP4 (4), MP3 (5) and a
// remuxed FLV (2) are chosen by the streams found, and have no arguments without them or when
// the inputs hold nothing they can take: MP4 copies H.264 and AAC and encodes the rest as MPEG-4
// and AAC, MP3 copies MP3 sound and encodes other sound, FLV copies what FLV holds and encodes
// the rest as Sorenson H.263 and MP3.
std::vector<std::string> converter_arguments(int format_index,
                                             const std::vector<std::string>& inputs,
                                             const std::string& output,
                                             const std::optional<TInputStreams>& streams = {});

// The download holds Flash video: its first bytes are an FLV header as FFmpeg's reader knows it.
bool holds_flash_video(int fd);

// The last line a program writes to its error output, taken in as it arrives. Lines end at a
// line feed or a carriage return (progress lines); blank lines do not count. Only the line being
// written and the last whole one are kept, each cut at a bound, so that a program that writes
// without end takes no more memory.
class TLastLine {
 public:
  static constexpr std::size_t max_length = 300;
  void add(std::string_view bytes);
  // The last line that is not blank, the line still being written included; trimmed, without
  // control characters, at most max_length bytes.
  std::string line() const;

 private:
  std::string m_current;
  std::string m_last;
};

struct TRunResult {
  bool started = false;
  int exit_code = -1;
  std::string error;  // why it did not start
  bool cancelled = false;
  std::string last_line;  // of its error output; empty when it wrote none
  std::string output;     // the first bytes of its error output, as many as were asked for
};

// Starts the program with no console, standard input from the null device and its standard
// output discarded, keeping the descriptors inherited open for it; it dies with this process.
// Of its error output only the last line is kept. Waits for its end in a local event loop, which
// sleeps until the program writes or ends or a window event comes; ends it at once when cancel is
// raised. Up to keep_output bytes of the error output are kept whole as well.
TRunResult run_and_wait(const std::string& program, const std::vector<std::string>& arguments,
                        const std::vector<int>& inherited = {}, TStopSignal* cancel = nullptr,
                        std::size_t keep_output = 0);

// Where the finished video goes: its name in the save folder, and the file there that the user
// agreed to replace when asked before the job began (none when nothing was there).
struct TOutputPlace {
  const TSaveFolder& folder;
  std::string target;
  std::optional<TFileId> agreed;
  // The download is a working copy of another's first bytes: it goes whatever happens.
  bool download_is_copy = false;
};

// The format that keeps the sound alone.
inline constexpr int mp3_format_index = 5;

// Converts (or, for FLV from Flash video, moves) the download into a new file that takes the
// target's name only when it is good, deletes the working files and returns the window to idle.
// A download that the converter cannot read is moved for FLV as it is, as the services' Flash
// video always was; one in another container is remuxed into FLV. Nothing at the target is
// replaced without the user's word: a file that appeared there since the question, or changed
// since the Yes, brings the question again, and a No keeps the new video beside it. When the
// conversion fails the download and any old target stay, and the failure, naming where the
// download was kept, leaves this function once the rest is done. A conversion cancelled by the
// job's abandon keeps the download as well and ends quietly. sound: the sound of the video when
// it came as a file of its own; the converter joins the two. The sound file goes once the video
// is saved and stays, as a download does, when it is not.
void make_output(TConverterFile converter, TFileStream& download, TOutputPlace place,
                 int format_index, TConversionView& window, TStopSignal& abandon,
                 TFileStream* sound = nullptr);

}  // namespace clipwell
