// The text helpers and the integer conversion on any bytes.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "text/text.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace clipwell;
  // The first two bytes become the position and the count, so a shorter input has nothing to test
  // and size - 2 below would wrap.
  if (size < 2) return 0;
  const auto from = static_cast<std::int64_t>(static_cast<std::int8_t>(data[0]));
  const auto count = static_cast<std::int64_t>(static_cast<std::int8_t>(data[1]));
  const std::string text(reinterpret_cast<const char*>(data + 2), size - 2);
  const std::string sub = text.substr(0, text.size() / 4);

  // Positions count from 1 and 0 means no match, hence at - 1 for compare.
  const std::size_t at = text_pos_from(sub, text, from);
  if (at != 0 && text.compare(at - 1, sub.size(), sub) != 0) std::abort();
  if (text_copy(text, from, count).size() > static_cast<std::size_t>(count < 0 ? 0 : count))
    std::abort();
  const std::string trimmed = text_trim(text);
  if (!trimmed.empty() && static_cast<unsigned char>(trimmed.front()) <= 32) std::abort();
  // Only a one-byte pattern must be gone afterwards: cutting "ab" out of "aabb" joins a new "ab".
  if (!sub.empty() && text_replace_all(text, sub, "").find(sub) != std::string::npos &&
      sub.size() == 1)
    std::abort();
  try {
    if (text_to_int(text) != text_to_int_or(text, 0)) std::abort();
  } catch (const TConvertFailure&) {
    if (text_to_int_or(text, 7) != 7) std::abort();
  }
  return 0;
}
