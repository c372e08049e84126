#pragma once
// What the converter is asked to do: the report of its inputs, and the arguments of each format.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace clipwell {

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

}  // namespace clipwell
