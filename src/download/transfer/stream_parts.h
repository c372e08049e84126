#pragma once
// Which file a stream's bytes are of, which of them have arrived, and which connection fetches
// which part of the rest: the validators and the part map together, with the rules that say how
// far a record and an answer are trusted. Plain bookkeeping, without a network or a file.

#include <cstdint>

#include "download/resume_record.h"
#include "download/transfer/part_map.h"
#include "http/http_range.h"

namespace clipwell {

class TStreamParts {
 public:
  // What a record says arrived of identity's file, whose download holds size bytes now.
  TStreamParts(const TStreamIdentity& identity, const TArrivedParts& arrived, std::int64_t size);

  const TStreamIdentity& identity() const { return m_identity; }
  TPartMap& map() { return m_map; }
  const TPartMap& map() const { return m_map; }

  // The answer is of the file the bytes go to from now on: its validators, and its length for
  // the map.
  void take_identity(const TStreamIdentity& answer);
  // The length of a stream that announced none comes with a later answer.
  void take_length(std::int64_t length);
  // Nothing is in hand any more: any file's answer may begin it.
  void forget();
  // A 416 for the whole length: all is in when the bytes up to total are.
  bool complete_at(std::int64_t total);
  // Parts of other answers may join these: the length is known and a validator vouches that
  // they are of one file.
  bool joinable() const { return m_map.bounded() && !if_range_of(m_identity).empty(); }
  // The first part a run fetches: from the first missing byte up to the next that arrived.
  TByteRun first_gap() const;

 private:
  TStreamIdentity m_identity;
  TPartMap m_map;
};

}  // namespace clipwell
