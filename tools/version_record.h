#pragma once
// Lays out a version record in the Windows version resource format: blocks of length, value
// length, type, a zero-terminated UTF-16 key, padding to 32 bits, the value, and the children.

#include <cstdint>
#include <string>
#include <vector>

namespace clipwell::tools {

struct TVersionBlock {
  std::string key;
  std::vector<std::uint8_t> value;
  std::uint16_t value_length = 0;  // as the header states it
  std::uint16_t type = 1;          // 1 text, 0 binary
  std::vector<TVersionBlock> children;
};

// A string: its value zero-terminated UTF-16, the value length in characters with the zero.
TVersionBlock string_block(const std::string& key, const std::string& value);
// A block of 32-bit words, such as "Translation".
TVersionBlock words_block(const std::string& key, const std::vector<std::uint32_t>& words);
// The fixed file information of file and product version a.b.c.d.
std::vector<std::uint8_t> fixed_information(std::uint16_t a, std::uint16_t b, std::uint16_t c,
                                            std::uint16_t d);

// The block's bytes; every length follows from the contents. With padded_lengths, a parent's
// length also counts the padding after its last child, as some resource compilers write it.
std::vector<std::uint8_t> lay_out(const TVersionBlock& root, bool padded_lengths = false);

// The program's own record: version 3.1.4.0, one string table "040904E4", one translation.
TVersionBlock clipwell_version_record();

}  // namespace clipwell::tools
