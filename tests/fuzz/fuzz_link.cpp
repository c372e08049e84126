// Link checks, the video identifier and the document identifier on any link text.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "resolve/google_video.h"
#include "resolve/link.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace clipwell;
  const std::string link(reinterpret_cast<const char*>(data), size);
  const std::string message = check_link(link);
  if (!message.empty() && message != "No video to download" &&
      message.rfind("Invalid link. Example: ", 0) != 0)
    std::abort();
  if (youtube_video_id(link).size() > 11) std::abort();
  if (google_document_id(link).size() > link.size()) std::abort();
  is_google_video_link(link);
  return 0;
}
