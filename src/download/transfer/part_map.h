#pragma once
// Which bytes of a download have arrived and which connection fetches which part of the rest.
// Plain bookkeeping, without a network or a file, so that the rules of splitting and handing
// back parts are tested alone.

#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <vector>

#include "download/byte_run.h"

namespace clipwell {

class TPartMap {
 public:
  // The length of a stream that announced none.
  static constexpr std::int64_t unbounded = std::numeric_limits<std::int64_t>::max();

  // A part that one connection fetches: the next byte it writes, where its part ends, and where
  // the range it asked for ends (it may read on past its part up to there).
  struct TClaim {
    std::int64_t pos = 0;
    std::int64_t end = 0;
    std::int64_t asked_end = 0;
  };
  using TId = int;

  explicit TPartMap(std::int64_t length = unbounded) : m_length(length) {}

  // Nothing has arrived, and no part is claimed.
  void reset(std::int64_t length);
  // The length became known: runs and claims end there at most.
  void set_length(std::int64_t length);
  std::int64_t length() const { return m_length; }
  bool bounded() const { return m_length != unbounded; }

  // The bytes of run have arrived.
  void mark(TByteRun run);
  const std::vector<TByteRun>& arrived_runs() const { return m_arrived; }
  std::int64_t arrived() const { return m_arrived_count; }
  // The first byte that has not arrived; the length when all has.
  std::int64_t first_missing() const;
  bool complete() const { return bounded() && first_missing() >= m_length; }

  // The part a free connection takes next: the lowest run that is neither arrived nor claimed;
  // else the upper half of the claim with the most bytes left, when both halves keep at least
  // min_part bytes. None when there is nothing worth taking.
  std::optional<TByteRun> next_part(std::int64_t min_part) const;
  // Claims part for a connection whose request reaches asked_end; a claim that held part's
  // first byte ends there from now on.
  TId claim(TByteRun part, std::int64_t asked_end);
  const TClaim& claim_of(TId id) const { return m_claims.at(id); }
  bool claimed(TId id) const { return m_claims.count(id) > 0; }
  const std::map<TId, TClaim>& claims() const { return m_claims; }
  // bytes arrived for the claim at its position; the part taken is what lies within it.
  // Returns how many of them belong to the claim.
  std::int64_t advance(TId id, std::int64_t count);
  // The connection lets its claim go: what it has not fetched is open again, unless the claim
  // just below it can read on into it (its request reaches further), which then takes it.
  void release(TId id);

 private:
  std::int64_t m_length;
  std::vector<TByteRun> m_arrived;  // sorted, disjoint, not touching
  std::int64_t m_arrived_count = 0;
  std::map<TId, TClaim> m_claims;
  TId m_next_id = 1;
};

}  // namespace clipwell
