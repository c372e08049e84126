#pragma once
// Text helpers on 8-bit texts. Positions count from 1; 0 means "not found".

#include <cstddef>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace clipwell {

// Base of every failure the system reports: an exception that carries its message text.
class TFailure : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A text that does not convert to an integer.
class TConvertFailure : public TFailure {
 public:
  using TFailure::TFailure;
};

std::size_t text_pos(std::string_view sub, std::string_view s);
// A from of 0 or 1 searches from the start.
std::size_t text_pos_from(std::string_view sub, std::string_view s, std::int64_t from);
// Clipped at the end of s; empty when count <= 0 or start lies beyond the end. A start below 1
// counts from 1, as the callers' position arithmetic (0 + offset) expects.
std::string text_copy(std::string_view s, std::int64_t start, std::int64_t count);
// Drops leading and trailing characters of code 32 or below.
std::string text_trim(std::string_view s);
// A line as a message may show it: without control characters, trimmed, at most limit bytes.
std::string text_shown_line(std::string_view line, std::size_t limit);
std::string text_replace_all(std::string_view s, std::string_view old_text,
                             std::string_view new_text);

// The trimmed text after the first key at or after from, up to the next end after the key; empty
// when no end follows. A missing key counts as found at position 0 and the arithmetic goes on
// from there, as the parsers of the video services rely on.
std::string text_between(std::string_view s, std::string_view key, std::string_view end,
                         std::int64_t from = 1);
// The same cut with "&" as the end, running to the end of s when no "&" follows: the value of a
// key in a query.
std::string text_key_value(std::string_view s, std::string_view key);

// Leading blanks, an optional sign, then decimal digits or hexadecimal digits after "$", "x",
// "X" or "0x"; nothing may follow. Fails with "'%s' is not a valid integer value".
std::int32_t text_to_int(std::string_view s);
// The same conversion, giving fallback where the text does not convert.
std::int32_t text_to_int_or(std::string_view s, std::int32_t fallback);

// A count of bytes as protocols write it: decimal digits only, nothing else, no overflow; none
// where the text is not one.
std::optional<std::int64_t> text_to_count(std::string_view s);

// "1.50 Mb" from 1000000 bytes up, "977 Kb" from 1024 up, else "1023 b". Kilobytes count 1024
// bytes, megabytes 1000000. The decimal separator is the locale's.
std::string format_size(std::int64_t count);

// The text without the full stops it ends with, for a message that goes on after it.
std::string text_without_closing_stops(std::string text);

}  // namespace clipwell
