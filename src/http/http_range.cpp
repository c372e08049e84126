/*
 * Parses a Content-Range value and judges by length, entity tag and date whether an answer is of a
 * known file. The check and the If-Range value choose alike, a strong tag before the date, so an
 * answer is judged by the validator that was sent.
 */
#include "http/http_range.h"

#include "text/text.h"

namespace clipwell {

namespace {

bool strong(const std::string& etag) { return !etag.empty() && !etag.starts_with("W/"); }

}  // namespace

TSameFile same_file(const TStreamIdentity& identity, const TStreamIdentity& answer) {
  // A known length must be matched exactly: against 1000, an answer with -1 is another file too.
  if (identity.length >= 0 && answer.length != identity.length) return TSameFile::no;
  if (strong(identity.etag)) return answer.etag == identity.etag ? TSameFile::yes : TSameFile::no;
  if (!identity.last_modified.empty())
    return answer.last_modified == identity.last_modified ? TSameFile::yes : TSameFile::no;
  // Reached only without a strong tag or a date; equal weak tags still end as unknown.
  if (!identity.etag.empty() && answer.etag != identity.etag) return TSameFile::no;
  return TSameFile::unknown;
}

// If-Range takes a strong entity tag or a date; a weak tag cannot vouch for single bytes.
std::string if_range_of(const TStreamIdentity& identity) {
  if (strong(identity.etag)) return identity.etag;
  return identity.last_modified;
}

std::optional<TContentRange> parse_content_range(std::string_view text) {
  // The views below point into this string, so it must outlive them.
  const std::string trimmed = text_trim(text);
  std::string_view s = trimmed;
  if (!s.starts_with("bytes ")) return std::nullopt;
  s.remove_prefix(6);
  const std::size_t slash = s.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  const std::string_view range = s.substr(0, slash);
  const std::string_view total = s.substr(slash + 1);
  TContentRange result;
  if (total != "*") {
    const auto count = text_to_count(total);
    if (!count) return std::nullopt;
    result.total = *count;
  }
  if (range == "*") return result.total >= 0 ? std::optional(result) : std::nullopt;
  const std::size_t dash = range.find('-');
  if (dash == std::string_view::npos) return std::nullopt;
  const auto first = text_to_count(range.substr(0, dash));
  const auto last = text_to_count(range.substr(dash + 1));
  // The last byte is inclusive: with a total of 1000, 999 passes and 1000 fails.
  if (!first || !last || *last < *first || (result.total >= 0 && *last >= result.total))
    return std::nullopt;
  result.first = *first;
  result.last = *last;
  return result;
}

}  // namespace clipwell
