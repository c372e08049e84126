#include "download/resume_record.h"

#include <sys/xattr.h>

#include <cerrno>
#include <sstream>

#include "text/text.h"

namespace clipwell {

namespace {

// In the user's own name space, which every file system with attributes offers to the owner.
constexpr const char* attribute = "user.clipwell.resume";
constexpr const char* format_line = "clipwell resume 1";
// Far above any real record; a larger one is not ours.
constexpr std::size_t max_record = 16384;

bool one_line(const std::string& value) { return value.find_first_of("\r\n") == std::string::npos; }

}  // namespace

std::string record_text(const TResumeRecord& record) {
  return std::string(format_line) + '\n' + record.link + '\n' +
         std::to_string(record.identity.length) + '\n' + record.identity.etag + '\n' +
         record.identity.last_modified + '\n';
}

std::optional<TResumeRecord> record_from_text(const std::string& text) {
  std::istringstream in(text);
  std::string format, length;
  TResumeRecord record;
  if (!std::getline(in, format) || format != format_line || !std::getline(in, record.link) ||
      !std::getline(in, length) || !std::getline(in, record.identity.etag) ||
      !std::getline(in, record.identity.last_modified) || in.peek() != EOF)
    return std::nullopt;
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
  // A value that spans lines could not be read back as it was.
  if (!one_line(record.link) || !one_line(record.identity.etag) ||
      !one_line(record.identity.last_modified))
    return false;
  const std::string text = record_text(record);
  if (text.size() > max_record) return false;
  return ::fsetxattr(fd, attribute, text.data(), text.size(), 0) == 0;
}

std::optional<TResumeRecord> read_record(int fd) {
  std::string text(max_record, '\0');
  const ssize_t size = ::fgetxattr(fd, attribute, text.data(), text.size());
  if (size < 0) return std::nullopt;
  text.resize(static_cast<std::size_t>(size));
  return record_from_text(text);
}

}  // namespace clipwell
