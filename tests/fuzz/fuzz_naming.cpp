// The title cut and the file name filter: whatever the page, the name is short enough, made of
// the allowed characters, ends with the format's extension, and is neither hidden nor empty.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "resolve/link.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace clipwell;
  if (size < 2) return 0;
  const int format = data[0] % 6;
  const std::size_t max_length = 5 + data[1];
  const std::string page(reinterpret_cast<const char*>(data + 2), size - 2);
  const std::string name = file_name_for(page_title(page), "sKx4Ve2xq7E", format, max_length);
  if (name.size() > max_length) std::abort();
  for (const char c : name)
    if (!(c == ' ' || c == '-' || c == '.' || (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') ||
          (c >= 'a' && c <= 'z')))
      std::abort();
  if (!name.ends_with(extension_of(format))) std::abort();
  // Never hidden, never only an extension, where the room allows a name at all.
  if (max_length > extension_of(format).size() &&
      (name.starts_with('.') || name == extension_of(format)))
    std::abort();
  return 0;
}
