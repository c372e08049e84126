#include "convert/converter_arguments.h"

#include <unistd.h>

#include <algorithm>
#include <cstdint>

#include "text/text.h"

namespace clipwell {

std::vector<std::string> probe_arguments(const std::vector<std::string>& inputs) {
  std::vector<std::string> arguments = {"-hide_banner"};
  for (const std::string& input : inputs) arguments.insert(arguments.end(), {"-i", input});
  return arguments;
}

namespace {

// "12" at the front of text as 12, the text after it left; none without a digit.
std::optional<int> take_number(std::string_view& text) {
  int number = 0;
  std::size_t digits_taken = 0;
  while (digits_taken < text.size() && digits_taken < 6 && text[digits_taken] >= '0' &&
         text[digits_taken] <= '9')
    number = number * 10 + (text[digits_taken++] - '0');
  if (digits_taken == 0) return std::nullopt;
  text.remove_prefix(digits_taken);
  return number;
}

}  // namespace

std::optional<TInputStreams> read_input_report(std::string_view report, std::size_t inputs) {
  std::vector<bool> opened(inputs, false);
  TInputStreams found;
  while (!report.empty()) {
    const std::size_t end = std::min(report.find('\n'), report.size());
    std::string_view line = report.substr(0, end);
    report.remove_prefix(std::min(end + 1, report.size()));
    if (line.ends_with('\r')) line.remove_suffix(1);
    // "Input #0, mov,mp4,m4a,3gp,3g2,mj2, from '...':" once an input could be read.
    if (line.starts_with("Input #")) {
      line.remove_prefix(7);
      if (const auto k = take_number(line);
          k && line.starts_with(", ") && *k >= 0 && static_cast<std::size_t>(*k) < inputs)
        opened[static_cast<std::size_t>(*k)] = true;
      continue;
    }
    // "  Stream #0:1[0x2](und): Audio: aac (LC) (mp4a / 0x6134706D), 44100 Hz, ...". Exactly
    // two blanks: the metadata that a file brings is indented further, so none of it can pass
    // for a stream.
    if (!line.starts_with("  Stream #")) continue;
    line.remove_prefix(10);
    const auto input = take_number(line);
    if (!input || !line.starts_with(':')) continue;
    line.remove_prefix(1);
    const auto index = take_number(line);
    if (!index) continue;
    const std::size_t video = line.find(": Video: "), audio = line.find(": Audio: ");
    const bool is_video = video != std::string_view::npos && video < audio;
    const std::size_t at = is_video ? video : audio;
    if (at == std::string_view::npos) continue;
    std::string_view codec = line.substr(at + 9);
    codec = codec.substr(0, std::min(codec.find_first_of(" ,"), codec.size()));
    if (codec.empty()) continue;
    const TInputStream stream{*input, *index, std::string(codec)};
    if (is_video) {
      // A cover picture is no video to convert.
      if (*input == 0 && !found.video && line.find("(attached pic)") == std::string_view::npos)
        found.video = stream;
    } else if (static_cast<std::size_t>(*input) + 1 == inputs && !found.audio) {
      found.audio = stream;
    }
  }
  for (const bool was : opened)
    if (!was) return std::nullopt;
  return found;
}

namespace {

std::string map_of(const TInputStream& stream) {
  return std::to_string(stream.input) + ":" + std::to_string(stream.index);
}

// The streams that MP4 (mp4) or FLV take, and how: what the container holds as it is; the rest
// encoded, at a fixed quality rather than the encoders' default rate, which is far too low for
// today's sizes.
std::vector<std::string> stream_arguments(const TInputStreams& streams, bool mp4) {
  const auto one_of = [](const std::string& codec, std::initializer_list<std::string_view> set) {
    return std::find(set.begin(), set.end(), codec) != set.end();
  };
  std::vector<std::string> arguments;
  if (const auto& video = streams.video) {
    const bool copy =
        mp4 ? video->codec == "h264" : one_of(video->codec, {"h264", "flv1", "vp6f", "vp6a"});
    arguments.insert(arguments.end(), {"-map", map_of(*video), "-c:v"});
    if (copy)
      arguments.insert(arguments.end(), {"copy"});
    else
      arguments.insert(arguments.end(), {mp4 ? "mpeg4" : "flv", "-q:v", "3"});
  }
  if (const auto& audio = streams.audio) {
    arguments.insert(arguments.end(), {"-map", map_of(*audio), "-c:a"});
    if (mp4 ? audio->codec == "aac" : one_of(audio->codec, {"aac", "mp3", "nellymoser"}))
      arguments.insert(arguments.end(), {"copy"});
    else if (mp4)
      arguments.insert(arguments.end(), {"aac"});
    else  // MP3 in FLV knows three rates; 44.1 kHz is the one for music and speech alike
      arguments.insert(arguments.end(), {"libmp3lame", "-ar", "44100"});
  }
  return arguments;
}

}  // namespace

std::vector<std::string> converter_arguments(int format_index, const std::string& input,
                                             const std::string& output) {
  return converter_arguments(format_index, std::vector<std::string>{input}, output);
}

std::vector<std::string> converter_arguments(int format_index,
                                             const std::vector<std::string>& inputs,
                                             const std::string& output,
                                             const std::optional<TInputStreams>& streams) {
  if (inputs.empty() || inputs.size() > 2) return {};
  // The output is our own new file, so the converter may write over it.
  std::vector<std::string> arguments = {"-y"};
  for (const std::string& input : inputs) arguments.insert(arguments.end(), {"-i", input});
  const auto add = [&arguments](std::initializer_list<std::string> more) {
    arguments.insert(arguments.end(), more);
  };
  // Apart, the video comes from the first input and the sound from the second; the file ends with
  // the shorter of the two, so that neither runs on alone past the other (a still picture, or
  // silence).
  if (inputs.size() == 2 && (format_index == 0 || format_index == 1 || format_index == 3))
    add({"-map", "0:v:0", "-map", "1:a:0", "-shortest"});
  // An option applies to the file named after it, so the tag follows the input.
  switch (format_index) {
    case 0:
      add({"-vtag", "XVID", "-f", "avi", output});
      return arguments;
    case 1:
      add({"-vcodec", "mpeg1video", "-r", "30", "-f", "mpeg", output});
      return arguments;
    case 3:
      add({"-b", "500k", "-f", "asf", output});
      return arguments;
    case 2:
    case 4: {
      if (!streams || (!streams->video && !streams->audio)) return {};
      const bool mp4 = format_index == 4;
      const std::vector<std::string> streams_taken = stream_arguments(*streams, mp4);
      arguments.insert(arguments.end(), streams_taken.begin(), streams_taken.end());
      if (inputs.size() == 2 && streams->video && streams->audio) add({"-shortest"});
      add({"-f", mp4 ? "mp4" : "flv", output});
      return arguments;
    }
    case 5:
      if (!streams || !streams->audio) return {};
      add({"-map", map_of(*streams->audio), "-c:a",
           streams->audio->codec == "mp3" ? "copy" : "libmp3lame", "-f", "mp3", output});
      return arguments;
    default:
      return {};
  }
}

bool holds_flash_video(int fd) {
  // What FFmpeg's FLV reader asks of a file: "FLV", a version below 5, and the offset of the
  // body beyond the 9 bytes of the header.
  unsigned char head[9];
  if (::pread(fd, head, sizeof head, 0) != static_cast<ssize_t>(sizeof head)) return false;
  const std::uint32_t offset = (std::uint32_t{head[5]} << 24) | (std::uint32_t{head[6]} << 16) |
                               (std::uint32_t{head[7]} << 8) | std::uint32_t{head[8]};
  return head[0] == 'F' && head[1] == 'L' && head[2] == 'V' && head[3] < 5 && head[5] == 0 &&
         offset > 8;
}

}  // namespace clipwell
