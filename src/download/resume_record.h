#pragma once
// What a temporary download needs to be gone on with later: where it came from and which file it
// is a part of. Kept on the download itself, as an extended attribute, so that it cannot be
// parted from its bytes, outlive them or be mistaken for another file's.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "download/byte_run.h"
#include "http/http_range.h"

namespace clipwell {

// Which bytes of the file have arrived: the runs listed, and every byte from tail_from up to the
// file's end. Several connections leave holes, so the file's size alone no longer tells; the
// tail lets the run written last grow without a new record for every block, so the record is
// written again only when a write would leave a hole, and now and then.
struct TArrivedParts {
  std::int64_t tail_from = 0;
  std::vector<TByteRun> runs;
  bool operator==(const TArrivedParts&) const = default;
};

struct TResumeRecord {
  std::string link;  // as given, trimmed
  TStreamIdentity identity;
  TArrivedParts arrived;
  bool operator==(const TResumeRecord&) const = default;
};

// The record as stored; none when the text is not one. A record of the first format, which knew
// only the file's size, reads as a tail from byte 0.
std::string record_text(const TResumeRecord& record);
std::optional<TResumeRecord> record_from_text(const std::string& text);

// Stores the record on the open file; false where the file system keeps no such attributes, and
// then no older record stays either.
bool write_record(int fd, const TResumeRecord& record);
// The file is no download to go on with any more: a finished video carries no record.
void remove_record(int fd);
// The record on the open file; none when there is none or it is damaged.
std::optional<TResumeRecord> read_record(int fd);

}  // namespace clipwell
