// yt-dlp's answer read from any bytes: it is taken whole or refused with a message, and what is
// taken is only http and https addresses, header lines that add no line of their own, and a
// title of the file name's characters.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "resolve/link.h"
#include "resolve/ytdlp.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace clipwell;
  const std::string answer(reinterpret_cast<const char*>(data), size);
  TYtdlpVideo video;
  try {
    video = parse_ytdlp_answer(answer);
  } catch (const TFailure&) {
    return 0;
  }
  if (video.streams.empty()) std::abort();
  if (filter_file_name(video.title) != video.title || filter_file_name(video.id) != video.id)
    std::abort();
  for (const TYtdlpStream& stream : video.streams) {
    std::string scheme = stream.address.substr(0, stream.address.find(':'));
    for (char& c : scheme) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
    if (scheme != "http" && scheme != "https") std::abort();
    for (const std::string& line : stream.header_lines)
      if (line.find_first_of("\r\n") != std::string::npos || line.find(": ") == std::string::npos)
        std::abort();
  }
  return 0;
}
