#include "download/resume_record.h"

#include <sys/xattr.h>

#include <cerrno>
#include <sstream>

#include "text/text.h"

namespace clipwell {

namespace {

// In the user's own name space, which every file system with attributes offers to the owner.
constexpr const char* attribute = "user.clipwell.resume";
constexpr const char* format_line = "clipwell resume 2";
constexpr const char* first_format_line = "clipwell resume 1";
// Far above any real record; a larger one is not ours.
constexpr std::size_t max_record = 16384;

bool one_line(const std::string& value) { return value.find_first_of("\r\n") == std::string::npos; }

// "0-99 200-299": the runs as first and last byte, as ranges are written in HTTP.
std::string runs_text(const std::vector<TByteRun>& runs) {
  std::string text;
  for (const TByteRun& run : runs) {
    if (!text.empty()) text += ' ';
    text += std::to_string(run.from) + '-' + std::to_string(run.to - 1);
  }
  return text;
}

// The runs back from their text; none when it is damaged, overlapping or out of order.
std::optional<std::vector<TByteRun>> runs_from_text(std::string_view text) {
  std::vector<TByteRun> runs;
  while (!text.empty()) {
    const std::size_t blank = std::min(text.find(' '), text.size());
    const std::string_view item = text.substr(0, blank);
    text.remove_prefix(std::min(blank + 1, text.size()));
    const std::size_t dash = item.find('-');
    if (dash == std::string_view::npos) return std::nullopt;
    const auto first = text_to_count(item.substr(0, dash));
    const auto last = text_to_count(item.substr(dash + 1));
    if (!first || !last || *last < *first || (!runs.empty() && *first <= runs.back().to))
      return std::nullopt;
    runs.push_back({*first, *last + 1});
  }
  return runs;
}

}  // namespace

std::string record_text(const TResumeRecord& record) {
  return std::string(format_line) + '\n' + record.link + '\n' +
         std::to_string(record.identity.length) + '\n' + record.identity.etag + '\n' +
         record.identity.last_modified + '\n' + std::to_string(record.arrived.tail_from) + '\n' +
         runs_text(record.arrived.runs) + '\n';
}

std::optional<TResumeRecord> record_from_text(const std::string& text) {
  std::istringstream in(text);
  std::string format, length;
  TResumeRecord record;
  if (!std::getline(in, format) || (format != format_line && format != first_format_line) ||
      !std::getline(in, record.link) || !std::getline(in, length) ||
      !std::getline(in, record.identity.etag) || !std::getline(in, record.identity.last_modified))
    return std::nullopt;
  if (format == format_line) {
    std::string tail, runs;
    if (!std::getline(in, tail) || !std::getline(in, runs)) return std::nullopt;
    const auto tail_from = text_to_count(tail);
    auto parsed = runs_from_text(runs);
    if (!tail_from || !parsed) return std::nullopt;
    record.arrived = {*tail_from, std::move(*parsed)};
  }
  if (in.peek() != EOF) return std::nullopt;
  if (length == "-1")
    record.identity.length = -1;
  else if (const auto count = text_to_count(length))
    record.identity.length = *count;
  else
    return std::nullopt;
  if (record.link.empty()) return std::nullopt;
  return record;
}

bool write_record(int fd, const TResumeRecord& record) {
  const std::string text = record_text(record);
  // A value that spans lines could not be read back as it was.
  const bool fits = one_line(record.link) && one_line(record.identity.etag) &&
                    one_line(record.identity.last_modified) && text.size() <= max_record;
  if (fits && ::fsetxattr(fd, attribute, text.data(), text.size(), 0) == 0) return true;
  // An older record would speak for bytes it no longer describes.
  remove_record(fd);
  return false;
}

void remove_record(int fd) { ::fremovexattr(fd, attribute); }

std::optional<TResumeRecord> read_record(int fd) {
  std::string text(max_record, '\0');
  const ssize_t size = ::fgetxattr(fd, attribute, text.data(), text.size());
  if (size < 0) return std::nullopt;
  text.resize(static_cast<std::size_t>(size));
  return record_from_text(text);
}

}  // namespace clipwell
