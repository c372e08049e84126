/*
 * Walks a version record block by block and answers string lookups from what it gathered.
 * ParseRecord reads the root header and its fixed data, then hands the children to
 * read_string_tables and read_translations, which fill m_values and m_translations. They share one
 * cursor, a byte offset from the start of the record, passed by reference so that whoever reads
 * next starts where the last reader stopped. Malformed data throws inside the walk, and
 * ParseRecord turns that into false. GetStringValue starts the walk itself, whereas translations()
 * only shows what a walk has already stored.
 */
#include "versioninfo/u_versioninfo.h"

#include <QString>

#include "text/text.h"

namespace clipwell {

namespace {

constexpr std::uint32_t fixed_signature = 0xFEEF04BD;

// Rounds up to a multiple of 4 by adding 3 and clearing the two low bits: 38 becomes 40, and 40
// stays 40.
std::size_t align4(std::size_t at) { return (at + 3) & ~std::size_t{3}; }

// Any read outside the record, or a length that cannot be, ends the walk as a failed one.
[[noreturn]] void invalid() { throw TFailure("Invalid version resource"); }

// The callers pass at most four digits, so the result stays within 65535 and the signed arithmetic
// cannot overflow.
std::optional<std::int32_t> hex_number(std::string_view digits) {
  if (digits.empty()) return std::nullopt;
  std::int32_t value = 0;
  for (const char c : digits) {
    const int digit = c >= '0' && c <= '9'   ? c - '0'
                      : c >= 'a' && c <= 'f' ? c - 'a' + 10
                      : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                             : -1;
    if (digit < 0) return std::nullopt;
    value = value * 16 + digit;
  }
  return value;
}

}  // namespace

struct TVersionInfo::THeader {
  std::size_t start;
  std::uint16_t length;
  std::uint16_t value_length;
  std::uint16_t type;
  std::string key;
  std::size_t header_size;

  // Just past the block's own bytes; padding before the next block is not counted, hence the
  // align4 calls where a walk moves on.
  std::size_t end() const { return start + length; }
};

TVersionInfo::TVersionInfo(const std::string& module) {
  // Stored uncompressed: the record is read in place, without a copy.
  m_record = QResource(QString::fromStdString(module) + "16/1").uncompressedData();
  if (m_record.isEmpty()) throw TFailure("Unable to load version info resource");
}

// The tag argument selects the private constructor, which make_unique could not reach. An empty
// record is accepted here and makes ParseRecord return false.
std::unique_ptr<TVersionInfo> TVersionInfo::from_record(QByteArray record) {
  return std::unique_ptr<TVersionInfo>(new TVersionInfo(std::move(record), TFromRecord{}));
}

// Leaves the cursor at the block's value or first child. For a root at 0 with a 15-character key,
// the key's zero is at 36, so the cursor goes from 38 to 40 and header_size is 40.
TVersionInfo::THeader TVersionInfo::read_header(std::size_t& cursor) const {
  const auto size = static_cast<std::size_t>(m_record.size());
  const auto* bytes = reinterpret_cast<const unsigned char*>(m_record.constData());
  const auto u16 = [&](std::size_t at) -> std::uint16_t {
    if (at + 2 > size) invalid();
    return static_cast<std::uint16_t>(bytes[at] | bytes[at + 1] << 8);
  };
  THeader header{cursor, u16(cursor), u16(cursor + 2), u16(cursor + 4), {}, 0};
  std::u16string key;
  std::size_t at = cursor + 6;
  for (std::uint16_t c; (c = u16(at)) != 0; at += 2) key += static_cast<char16_t>(c);
  header.key = QString::fromStdU16String(key).toLocal8Bit().toStdString();
  cursor = align4(at + 2);
  header.header_size = cursor - header.start;
  // Callers subtract header_size from length and read up to end() without further checks; this
  // line keeps both within bounds.
  if (header.length < header.header_size || header.end() > size) invalid();
  return header;
}

bool TVersionInfo::ParseRecord() {
  if (m_fixed_information) return true;
  try {
    std::size_t cursor = 0;
    const THeader root = read_header(cursor);
    if (root.value_length != 0) {
      m_fixed_information = cursor;
      if (cursor + 4 > root.end()) invalid();
      const auto* bytes = reinterpret_cast<const unsigned char*>(m_record.constData()) + cursor;
      // Built from the low byte up, so the host's byte order does not matter. The top byte is
      // widened to unsigned first, since shifting it as an int could reach the sign bit.
      const std::uint32_t signature = static_cast<std::uint32_t>(bytes[0]) | bytes[1] << 8 |
                                      bytes[2] << 16 | static_cast<std::uint32_t>(bytes[3]) << 24;
      if (signature != fixed_signature) invalid();
      cursor = align4(cursor + root.value_length);
    }
    while (cursor < root.end()) {
      const THeader child = read_header(cursor);
      const auto rest = static_cast<std::uint16_t>(child.length - child.header_size);
      if (child.key == "StringFileInfo")
        read_string_tables(cursor, rest);
      else if (child.key == "VarFileInfo")
        read_translations(cursor, rest);
      else
        break;
    }
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

void TVersionInfo::read_string_tables(std::size_t& cursor, std::size_t rest) {
  const std::size_t start = cursor;
  while (cursor < start + rest) {
    const THeader table = read_header(cursor);
    // The table's key holds two hexadecimal numbers: "040904E4" gives language 1033 and code page
    // 1252.
    const auto language = hex_number(std::string_view(table.key).substr(0, 4));
    const auto code_page =
        hex_number(table.key.size() > 4 ? std::string_view(table.key).substr(4, 4) : "");
    if (!language || !code_page) invalid();
    // The strings of the last table win.
    m_values.clear();
    const std::size_t first_child = cursor;
    while (cursor < first_child + (table.length - table.header_size)) {
      const THeader string = read_header(cursor);
      std::string value;
      if (string.value_length != 0) {
        std::u16string text;
        const auto* bytes = reinterpret_cast<const unsigned char*>(m_record.constData());
        // value_length only tells whether there is a value; the text runs to the first zero or the
        // block's end.
        for (std::size_t at = cursor; at + 2 <= string.end(); at += 2) {
          const auto c = static_cast<char16_t>(bytes[at] | bytes[at + 1] << 8);
          if (c == 0) break;
          text += c;
        }
        value = QString::fromStdU16String(text).toLocal8Bit().toStdString();
      }
      cursor = align4(cursor + static_cast<std::uint16_t>(string.length - string.header_size));
      m_values.emplace_back(string.key,
                            std::make_unique<TVersionStringValue>(value, *language, *code_page));
    }
  }
}

void TVersionInfo::read_translations(std::size_t& cursor, std::size_t rest) {
  const std::size_t start = cursor;
  const auto* bytes = reinterpret_cast<const unsigned char*>(m_record.constData());
  while (cursor < start + rest) {
    const THeader block = read_header(cursor);
    // The words of the last block win.
    m_translations.clear();
    // A remainder shorter than four bytes is left out. Bytes 09 04 E4 04 give 0x04E40409.
    for (; cursor + 4 <= block.end(); cursor += 4)
      m_translations.push_back(static_cast<std::uint32_t>(bytes[cursor]) | bytes[cursor + 1] << 8 |
                               bytes[cursor + 2] << 16 |
                               static_cast<std::uint32_t>(bytes[cursor + 3]) << 24);
    cursor = align4(block.end());
  }
}

std::string TVersionInfo::GetStringValue(std::string_view key) {
  if (!ParseRecord()) throw TFailure("Key not found");
  const QString wanted = QString::fromLocal8Bit(key.data(), static_cast<qsizetype>(key.size()));
  // Names may repeat; the first in record order is returned.
  for (const auto& [name, value] : m_values)
    if (QString::fromLocal8Bit(name).compare(wanted, Qt::CaseInsensitive) == 0) return value->value;
  throw TFailure("Key not found");
}

}  // namespace clipwell
