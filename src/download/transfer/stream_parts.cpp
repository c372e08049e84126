#include "download/transfer/stream_parts.h"

#include <algorithm>

namespace clipwell {

namespace {

std::int64_t length_of(const TStreamIdentity& identity) {
  return identity.length >= 0 ? identity.length : TPartMap::unbounded;
}

}  // namespace

TStreamParts::TStreamParts(const TStreamIdentity& identity, const TArrivedParts& arrived,
                           std::int64_t size)
    : m_identity(identity), m_map(length_of(identity)) {
  // Bytes of a stream of unknown length can only have come in one run from its start. Without
  // a validator only the bytes next to the one asked for can show that a later answer is of the
  // same file, so parts beyond a hole are not trusted. A record never vouches for bytes beyond
  // the file's end.
  if (identity.length < 0) {
    m_map.mark({0, size});
  } else if (if_range_of(identity).empty()) {
    std::int64_t run = arrived.tail_from == 0 ? size : 0;
    if (run == 0 && !arrived.runs.empty() && arrived.runs.front().from == 0)
      run = std::min(arrived.runs.front().to, size);
    m_map.mark({0, run});
  } else {
    for (const TByteRun& run : arrived.runs)
      if (run.from < size) m_map.mark({run.from, std::min(run.to, size)});
    if (arrived.tail_from < size) m_map.mark({arrived.tail_from, size});
  }
}

void TStreamParts::take_identity(const TStreamIdentity& answer) {
  m_identity = answer;
  m_map.set_length(length_of(answer));
}

void TStreamParts::take_length(std::int64_t length) {
  m_identity.length = length;
  m_map.set_length(length);
}

void TStreamParts::forget() {
  m_identity = {};
  m_map.reset(TPartMap::unbounded);
}

bool TStreamParts::complete_at(std::int64_t total) {
  if (m_map.bounded() ? m_map.length() != total : m_map.first_missing() != total) return false;
  if (!m_map.bounded()) m_map.set_length(total);
  return m_map.complete();
}

TByteRun TStreamParts::first_gap() const {
  const std::int64_t from = m_map.first_missing();
  for (const TByteRun& run : m_map.arrived_runs())
    if (run.from > from) return {from, run.from};
  return {from, m_map.length()};
}

}  // namespace clipwell
