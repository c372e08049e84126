// The download address cut from any hosted player page.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "resolve/google_video.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string page(reinterpret_cast<const char*>(data), size);
  const std::string address = clipwell::google_download_address(page);
  if (!address.empty() && address.rfind("http://", 0) != 0) std::abort();
  return 0;
}
