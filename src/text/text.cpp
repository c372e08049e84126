/*
 * Helpers for searching, cutting, cleaning and converting byte strings, none of which keeps state.
 * Positions count from 1, with 0 for not found, and text_pos_from and text_copy share that
 * convention so that the key cutting can combine them. text_to_int and text_to_int_or differ only
 * in how they answer a refusal by parse_int, while text_to_count has stricter rules of its own.
 */
#include "text/text.h"

#include <cstdio>

#include <charconv>
#include <optional>

namespace clipwell {

std::size_t text_pos(std::string_view sub, std::string_view s) { return text_pos_from(sub, s, 1); }

std::size_t text_pos_from(std::string_view sub, std::string_view s, std::int64_t from) {
  if (sub.empty()) return 0;
  // A from below 1 searches from the beginning. Searching "abcb" for "b" from 3 starts at index 2,
  // hits index 3 and returns 4.
  const std::size_t start = from <= 1 ? 0 : static_cast<std::size_t>(from - 1);
  if (start >= s.size()) return 0;
  const std::size_t found = s.find(sub, start);
  return found == std::string_view::npos ? 0 : found + 1;
}

std::string text_copy(std::string_view s, std::int64_t start, std::int64_t count) {
  // A start below 1 moves to 1 without shortening count; a count past the end is cut off by
  // substr.
  if (start < 1) start = 1;
  if (count <= 0 || start > static_cast<std::int64_t>(s.size())) return {};
  return std::string(
      s.substr(static_cast<std::size_t>(start - 1), static_cast<std::size_t>(count)));
}

std::string text_trim(std::string_view s) {
  // Without the cast, bytes of 128 and above would be negative where char is signed, and accented
  // letters would be trimmed as blanks.
  const auto blank = [](char c) { return static_cast<unsigned char>(c) <= 32; };
  std::size_t first = 0;
  std::size_t last = s.size();
  while (first < last && blank(s[first])) ++first;
  while (last > first && blank(s[last - 1])) --last;
  return std::string(s.substr(first, last - first));
}

// Dropping control characters, line breaks among them, keeps the result on one line. The limit
// counts bytes and is applied after trimming.
std::string text_shown_line(std::string_view line, std::size_t limit) {
  std::string kept;
  for (const char c : line)
    if (static_cast<unsigned char>(c) >= 32 && c != 127) kept += c;
  kept = text_trim(kept);
  if (kept.size() > limit) kept.resize(limit);
  return kept;
}

std::string text_replace_all(std::string_view s, std::string_view old_text,
                             std::string_view new_text) {
  // An empty old_text would match at every position without moving at forward, and the loop would
  // not end.
  if (old_text.empty()) return std::string(s);
  std::string result;
  result.reserve(s.size());
  std::size_t at = 0;
  // The search goes on in s behind the hit, so a new_text that contains old_text is not replaced
  // again.
  for (std::size_t hit; (hit = s.find(old_text, at)) != std::string_view::npos;
       at = hit + old_text.size()) {
    result.append(s.substr(at, hit - at));
    result.append(new_text);
  }
  result.append(s.substr(at));
  return result;
}

namespace {

// Cuts what lies between key and end. In "a=1&b=2" the key "a=" is at 1 and "&" at 4, so one
// character is copied from 3: "1". For "b=" no "&" follows; to_the_end then gives the rest, "2",
// and without it the negative count gives an empty text.
std::string cut_after_key(std::string_view s, std::string_view key, std::string_view end,
                          std::int64_t from, bool to_the_end) {
  const auto k = static_cast<std::int64_t>(text_pos_from(key, s, from));
  const auto e = static_cast<std::int64_t>(text_pos_from(end, s, k));
  const auto start = k + static_cast<std::int64_t>(key.size());
  if (e == 0 && to_the_end)
    return text_trim(text_copy(s, start, static_cast<std::int64_t>(s.size()) - start + 1));
  return text_trim(text_copy(s, start, e - start));
}

}  // namespace

std::string text_between(std::string_view s, std::string_view key, std::string_view end,
                         std::int64_t from) {
  return cut_after_key(s, key, end, from, false);
}

std::string text_key_value(std::string_view s, std::string_view key) {
  return cut_after_key(s, key, "&", 1, true);
}

namespace {

// Takes leading spaces, one sign and a prefix of "$", "x", "X" or "0x", then digits up to the very
// end; a trailing space or a prefix without digits gives none.
std::optional<std::int32_t> parse_int(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size() && s[i] == ' ') ++i;
  bool negative = false;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) negative = s[i++] == '-';

  int base = 10;
  if (i < s.size() && (s[i] == '$' || s[i] == 'x' || s[i] == 'X')) {
    base = 16;
    ++i;
  } else if (s.substr(i, 2) == "0x") {
    base = 16;
    i += 2;
  }
  if (i == s.size()) return std::nullopt;

  // Decimal values must fit the signed range; hexadecimal ones may use all 32 bits and wrap,
  // so "$FFFFFFFF" is -1.
  const std::uint64_t limit =
      base == 16 ? 0xFFFFFFFFull : (negative ? 0x80000000ull : 0x7FFFFFFFull);
  std::uint64_t value = 0;
  for (; i < s.size(); ++i) {
    const char c = s[i];
    int digit;
    if (c >= '0' && c <= '9')
      digit = c - '0';
    else if (base == 16 && c >= 'a' && c <= 'f')
      digit = c - 'a' + 10;
    else if (base == 16 && c >= 'A' && c <= 'F')
      digit = c - 'A' + 10;
    else
      return std::nullopt;
    value = value * static_cast<std::uint64_t>(base) + static_cast<std::uint64_t>(digit);
    // Checked after each digit, so value stays within 32 bits before the next multiplication and
    // cannot overflow its 64.
    if (value > limit) return std::nullopt;
  }
  // The wider type lets "-2147483648" pass, as its magnitude does not fit 32 signed bits until it
  // is negated.
  const std::int64_t magnitude = base == 16
                                     ? static_cast<std::int32_t>(static_cast<std::uint32_t>(value))
                                     : static_cast<std::int64_t>(value);
  return static_cast<std::int32_t>(negative ? -magnitude : magnitude);
}

}  // namespace

std::int32_t text_to_int(std::string_view s) {
  if (const auto value = parse_int(s)) return *value;
  throw TConvertFailure("'" + std::string(s) + "' is not a valid integer value");
}

std::int32_t text_to_int_or(std::string_view s, std::int32_t fallback) {
  return parse_int(s).value_or(fallback);
}

std::optional<std::int64_t> text_to_count(std::string_view s) {
  std::int64_t value = 0;
  const auto [end, error] = std::from_chars(s.data(), s.data() + s.size(), value);
  // from_chars reads "-0" as 0, so the sign is refused separately; it takes no leading space or
  // "+" itself, and stopping before the end means stray characters.
  if (s.empty() || s.front() == '-' || error != std::errc() || end != s.data() + s.size())
    return std::nullopt;
  return value;
}

std::string format_size(std::int64_t count) {
  char text[64];
  // Mb counts in millions and Kb in 1024s: 1023 gives "1023 b", 999999 gives "977 Kb" and 1000000
  // gives "1.00 Mb".
  if (count >= 1000000)
    std::snprintf(text, sizeof text, "%.2f Mb", static_cast<double>(count) / 1000000);
  else if (count < 1024)
    std::snprintf(text, sizeof text, "%lld b", static_cast<long long>(count));
  else
    std::snprintf(text, sizeof text, "%.0f Kb", static_cast<double>(count) / 1024);
  return text;
}

std::string text_without_closing_stops(std::string text) {
  while (!text.empty() && text.back() == '.') text.pop_back();
  return text;
}

}  // namespace clipwell
