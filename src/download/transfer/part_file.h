#pragma once
// The download's file as the parts of a stream fill it, each at its offset, with the record
// that tells the next Start which file the bytes are of and which of them arrived. The record
// is renewed before any write that leaves a hole, so that even a killed program leaves it true,
// and now and then as the bytes come.

#include <cstdint>
#include <functional>
#include <string_view>

#include "download/file_stream.h"
#include "download/resume_record.h"
#include "download/transfer/stream_parts.h"

namespace clipwell {

// Stores what the next Start needs: which file the bytes are of, and which of them arrived.
// False: the file keeps no record (FAT keeps no extended attributes).
using TRecordWriter = std::function<bool(const TStreamIdentity&, const TArrivedParts&)>;

class TPartFile {
 public:
  // tail_from: where the record's tail begins; the record is renewed every record_every bytes.
  TPartFile(TFileStream& file, TRecordWriter record, std::int64_t record_every,
            std::int64_t tail_from, std::int64_t arrived);

  std::int64_t written() const { return m_file.written(); }
  // Writes bytes at offset, the parts as they stand before them.
  void write(const TStreamParts& parts, std::int64_t offset, std::string_view bytes);
  // The bytes written since were marked arrived: the record is renewed when enough of them came.
  void wrote(const TStreamParts& parts);
  // The record as the parts stand.
  void record(const TStreamParts& parts);
  // The record names a new file, parts' identity, of which nothing has arrived; restart: the
  // tail and the count of bytes since the last record begin anew too.
  void begin(const TStreamParts& parts, bool restart);
  // The file is emptied for another file's answer.
  void empty();
  // Whether the last record was kept. Without one, parts beyond a hole could never be gone on
  // with, and some file systems (FAT through FUSE) refuse a write past the file's end outright.
  bool keeps_records() const { return m_keeps_records; }
  // The file keeps only its first run bytes, parts marking no more than these. The record says
  // no more than the run before the file is cut to it, and stays true if the program dies in
  // between.
  void cut_to(const TStreamParts& parts, std::int64_t run);

 private:
  TFileStream& m_file;
  TRecordWriter m_record;
  std::int64_t m_record_every;
  std::int64_t m_tail_from;    // no write since went past the file's end
  std::int64_t m_recorded_at;  // arrived bytes at the last record
  bool m_keeps_records = true;
};

}  // namespace clipwell
