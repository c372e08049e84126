#include "download/transfer/part_file.h"

namespace clipwell {

TPartFile::TPartFile(TFileStream& file, TRecordWriter record, std::int64_t record_every,
                     std::int64_t tail_from, std::int64_t arrived)
    : m_file(file),
      m_record(std::move(record)),
      m_record_every(record_every),
      m_tail_from(tail_from),
      m_recorded_at(arrived) {}

void TPartFile::write(const TStreamParts& parts, std::int64_t offset, std::string_view bytes) {
  if (bytes.empty()) return;
  // A write past the file's end leaves a hole, after which the file's size no longer tells
  // what arrived: the record learns first.
  if (offset > m_file.written()) {
    m_tail_from = offset;
    record(parts);
  }
  m_file.write_at(offset, bytes);
}

void TPartFile::wrote(const TStreamParts& parts) {
  if (parts.map().arrived() - m_recorded_at >= m_record_every) record(parts);
}

void TPartFile::record(const TStreamParts& parts) {
  m_recorded_at = parts.map().arrived();
  // One run from the first byte to the file's end is what the size alone says. Otherwise the
  // runs, and the tail: no write since the last hole went past the file's end, so every byte
  // from the tail's start to the end has arrived.
  const auto& runs = parts.map().arrived_runs();
  const bool one_run = runs.size() == 1 && runs.front().from == 0 &&
                       runs.front().to == m_file.written() && m_tail_from <= m_file.written();
  m_keeps_records =
      m_record(parts.identity(), one_run ? TArrivedParts{} : TArrivedParts{m_tail_from, runs});
}

void TPartFile::begin(const TStreamParts& parts, bool restart) {
  if (restart) {
    m_tail_from = 0;
    m_recorded_at = 0;
  }
  m_keeps_records = m_record(parts.identity(), {});
}

void TPartFile::empty() {
  if (m_file.written() > 0) m_file.truncate_to(0);
  m_tail_from = 0;
  m_recorded_at = 0;
}

void TPartFile::cut_to(const TStreamParts& parts, std::int64_t run) {
  m_tail_from = m_file.written();
  record(parts);
  if (run < m_file.written()) m_file.truncate_to(run);
  m_tail_from = 0;
}

}  // namespace clipwell
