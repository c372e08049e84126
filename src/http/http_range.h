#pragma once
// Ranges of a body and the validators that say which file a range belongs to.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace clipwell {

// The file a stream answer belongs to: its whole length (-1 when unknown) and its validators.
struct TStreamIdentity {
  std::int64_t length = -1;
  std::string etag;
  std::string last_modified;
  bool operator==(const TStreamIdentity&) const = default;
};

// "bytes 100-199/1000" as first byte, last byte and total (-1 for "*"); "bytes */1000" as -1,
// -1, 1000. None where the text is not one of these.
struct TContentRange {
  std::int64_t first = -1;
  std::int64_t last = -1;
  std::int64_t total = -1;
};
std::optional<TContentRange> parse_content_range(std::string_view text);

// Whether an answer is of the file that identity names, as far as the validators tell: a strong
// entity tag, else the modification date, must be the same on both sides (a missing one is not a
// match). A weak tag (W/) disclaims byte identity, and no validator vouches for nothing: then only
// the bytes themselves can tell, unless a length or a weak tag already shows another file.
enum class TSameFile { yes, no, unknown };
TSameFile same_file(const TStreamIdentity& identity, const TStreamIdentity& answer);
// The If-Range value for identity: a strong entity tag, else the date; empty when it has none,
// and then no validator vouches for its bytes.
std::string if_range_of(const TStreamIdentity& identity);

}  // namespace clipwell
