#pragma once
// Small real videos for tests, made with FFmpeg's own test sources, and what ffprobe says of a
// file.

#include <unistd.h>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <array>

#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

namespace clipwell::test {

inline std::string run_command(const std::string& command) {
  std::string output;
  if (FILE* pipe = ::popen(command.c_str(), "r")) {
    std::array<char, 4096> buffer;
    while (const std::size_t got = std::fread(buffer.data(), 1, buffer.size(), pipe))
      output.append(buffer.data(), got);
    ::pclose(pipe);
  }
  return output;
}

// A video with a test picture and a tone, encoded as the FFmpeg output options say.
inline bool make_clip(const std::string& path, const std::string& output_options, int seconds = 1,
                      const char* size = "160x120") {
  const std::string d = std::to_string(seconds);
  return std::system(("ffmpeg -nostdin -v error -y -f lavfi -i testsrc=duration=" + d +
                      ":size=" + size + ":rate=15 -f lavfi -i sine=frequency=440:duration=" + d +
                      " " + output_options + " '" + path + "'")
                         .c_str()) == 0;
}

// A Flash video as the services served it: Sorenson H.263 and MP3.
inline bool make_flv_clip(const std::string& path, int seconds = 1, const char* size = "160x120") {
  return make_clip(path, "-f flv", seconds, size);
}

// A one-second clip made once per test program and removed when it ends.
inline const std::string& shared_clip() {
  static const std::string path = [] {
    std::string made = "/tmp/clipwell-shared-clip-" + std::to_string(::getpid()) + ".flv";
    if (!make_flv_clip(made)) return std::string();
    std::atexit([] {
      std::remove(("/tmp/clipwell-shared-clip-" + std::to_string(::getpid()) + ".flv").c_str());
    });
    return made;
  }();
  return path;
}

// A DASH manifest of whole files, one per representation: "id codecs width height bandwidth".
inline std::string dash_manifest(const std::vector<std::string>& video,
                                 const std::vector<std::string>& audio, bool fragments = false) {
  const auto representation = [fragments](const std::string& line, bool is_video) {
    std::istringstream fields(line);
    std::string id, codecs, width, height, bandwidth;
    if (is_video)
      fields >> id >> codecs >> width >> height >> bandwidth;
    else
      fields >> id >> codecs >> bandwidth;
    std::string text = "<Representation id=\"" + id + "\" codecs=\"" + codecs + "\" bandwidth=\"" +
                       bandwidth + "\"";
    if (is_video) text += " width=\"" + width + "\" height=\"" + height + "\"";
    text += ">";
    // Whole files are fetched as they stand; fragments only by yt-dlp itself.
    if (fragments)
      text +=
          "<SegmentTemplate timescale=\"1000\" duration=\"2000\" startNumber=\"1\" "
          "initialization=\"" +
          id + "-init.mp4\" media=\"" + id + "-$Number$.m4s\"/>";
    else
      text += "<BaseURL>" + id + (is_video ? ".mp4" : ".m4a") +
              "</BaseURL><SegmentBase indexRange=\"0-100\"><Initialization range=\"0-50\"/>"
              "</SegmentBase>";
    return text + "</Representation>";
  };
  std::string text =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<MPD xmlns=\"urn:mpeg:dash:schema:mpd:2011\" "
      "type=\"static\" mediaPresentationDuration=\"PT4S\" minBufferTime=\"PT1S\" "
      "profiles=\"urn:mpeg:dash:profile:isoff-on-demand:2011\"><Period duration=\"PT4S\">"
      "<AdaptationSet mimeType=\"video/mp4\" contentType=\"video\">";
  for (const std::string& line : video) text += representation(line, true);
  text += "</AdaptationSet><AdaptationSet mimeType=\"audio/mp4\" contentType=\"audio\">";
  for (const std::string& line : audio) text += representation(line, false);
  return text + "</AdaptationSet></Period></MPD>\n";
}

struct TProbe {
  std::string container;  // "avi", "mpeg", "asf", ...
  std::string video_codec, video_tag, video_rate;
  std::string audio_codec, audio_tag;
  double duration = 0;  // seconds
};

// What ffprobe says of a file; empty fields when it is no video.
inline TProbe probe(const std::string& path) {
  const QByteArray json = QByteArray::fromStdString(
      run_command("ffprobe -v error -of json -show_entries "
                  "format=format_name,duration:stream=codec_type,codec_name,"
                  "codec_tag_string,r_frame_rate '" +
                  path + "'"));
  const QJsonObject root = QJsonDocument::fromJson(json).object();
  TProbe found;
  found.container = root["format"].toObject()["format_name"].toString().toStdString();
  found.duration = root["format"].toObject()["duration"].toString().toDouble();
  for (const QJsonValue& value : root["streams"].toArray()) {
    const QJsonObject stream = value.toObject();
    if (stream["codec_type"].toString() == "video" && found.video_codec.empty()) {
      found.video_codec = stream["codec_name"].toString().toStdString();
      found.video_tag = stream["codec_tag_string"].toString().toStdString();
      found.video_rate = stream["r_frame_rate"].toString().toStdString();
    } else if (stream["codec_type"].toString() == "audio" && found.audio_codec.empty()) {
      found.audio_codec = stream["codec_name"].toString().toStdString();
      found.audio_tag = stream["codec_tag_string"].toString().toStdString();
    }
  }
  return found;
}

}  // namespace clipwell::test
