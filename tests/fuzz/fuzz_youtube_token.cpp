// The token cut from any final query.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "resolve/youtube.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string query(reinterpret_cast<const char*>(data), size);
  if (clipwell::youtube_token(query).size() > query.size()) std::abort();
  return 0;
}
