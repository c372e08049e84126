/*
 * Builds a version record as a tree of blocks and flattens it into one byte vector. The block
 * builders encode each value and state its length in characters for text or in bytes for binary
 * data. A recursive writer then emits header, key, value and children depth first, and goes back
 * to fill in each block's length once its contents are written.
 */
#include "version_record.h"

namespace clipwell::tools {

namespace {

// Low byte first whatever the host's byte order: 0x04E4 becomes E4 04.
void put16(std::vector<std::uint8_t>& out, std::uint16_t v) {
  out.push_back(static_cast<std::uint8_t>(v & 0xFF));
  out.push_back(static_cast<std::uint8_t>(v >> 8));
}

void put32(std::vector<std::uint8_t>& out, std::uint32_t v) {
  put16(out, static_cast<std::uint16_t>(v & 0xFFFF));
  put16(out, static_cast<std::uint16_t>(v >> 16));
}

// ASCII texts only; each byte becomes one UTF-16 character.
void put_text(std::vector<std::uint8_t>& out, const std::string& text) {
  for (const char c : text) put16(out, static_cast<std::uint8_t>(c));
  put16(out, 0);
}

// Aligns to the start of the whole buffer, which works for nested blocks because the root starts
// at offset 0.
void pad(std::vector<std::uint8_t>& out) {
  while (out.size() % 4) out.push_back(0);
}

void lay_out_into(std::vector<std::uint8_t>& out, const TVersionBlock& block, bool padded) {
  const std::size_t start = out.size();
  put16(out, 0);  // the length, filled in below
  put16(out, block.value_length);
  put16(out, block.type);
  put_text(out, block.key);
  // For "Translation", 6 header bytes and 24 key bytes make 30, so two zeros follow; its 4-byte
  // value then brings the length to 36.
  pad(out);
  out.insert(out.end(), block.value.begin(), block.value.end());
  for (const TVersionBlock& child : block.children) {
    pad(out);
    lay_out_into(out, child, padded);
  }
  if (padded && !block.children.empty()) pad(out);
  // Measured before the caller pads for the next sibling, so a block's length leaves out that gap.
  const std::size_t length = out.size() - start;
  out[start] = static_cast<std::uint8_t>(length & 0xFF);
  out[start + 1] = static_cast<std::uint8_t>(length >> 8);
}

}  // namespace

TVersionBlock string_block(const std::string& key, const std::string& value) {
  TVersionBlock block{key, {}, static_cast<std::uint16_t>(value.size() + 1), 1, {}};
  put_text(block.value, value);
  return block;
}

TVersionBlock words_block(const std::string& key, const std::vector<std::uint32_t>& words) {
  TVersionBlock block{key, {}, static_cast<std::uint16_t>(words.size() * 4), 0, {}};
  for (const std::uint32_t word : words) put32(block.value, word);
  return block;
}

std::vector<std::uint8_t> fixed_information(std::uint16_t a, std::uint16_t b, std::uint16_t c,
                                            std::uint16_t d) {
  const std::uint32_t high = static_cast<std::uint32_t>(a) << 16 | b;
  const std::uint32_t low = static_cast<std::uint32_t>(c) << 16 | d;
  std::vector<std::uint8_t> out;
  for (const std::uint32_t word :
       {0xFEEF04BDu, 0x00010000u, high, low, high, low, 0x3Fu, 0u, 0x4u, 1u, 0u, 0u, 0u})
    put32(out, word);
  return out;
}

std::vector<std::uint8_t> lay_out(const TVersionBlock& root, bool padded_lengths) {
  std::vector<std::uint8_t> out;
  lay_out_into(out, root, padded_lengths);
  return out;
}

TVersionBlock clipwell_version_record() {
  TVersionBlock table{"040904E4", {}, 0, 1, {}};
  for (const auto& [name, value] : std::initializer_list<std::pair<const char*, const char*>>{
           {"CompanyName", "Tarnwick Software"},
           {"FileDescription", ""},
           {"FileVersion", "3.1.4.0"},
           {"InternalName", "clipwell light"},
           {"LegalCopyright", ""},
           {"LegalTrademarks", ""},
           {"OriginalFilename", ""},
           {"ProductName", "clipwell light"},
           {"ProductVersion", "3.14"},
           {"Comments", ""}})
    table.children.push_back(string_block(name, value));
  // The table is copied here, so its strings must already be in place.
  TVersionBlock strings{"StringFileInfo", {}, 0, 1, {table}};
  // Stored as 09 04 E4 04, the 16-bit words 0409 and 04E4; they must match the string table's key
  // "040904E4".
  TVersionBlock translation = words_block("Translation", {0x04E40409u});
  TVersionBlock variables{"VarFileInfo", {}, 0, 1, {translation}};
  const std::vector<std::uint8_t> fixed = fixed_information(3, 1, 4, 0);
  return {
      "VS_VERSION_INFO", fixed, static_cast<std::uint16_t>(fixed.size()), 0, {strings, variables}};
}

}  // namespace clipwell::tools
