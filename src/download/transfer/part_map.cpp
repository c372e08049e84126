/*
 * Keeps two books over the bytes of one stream: the merged runs that arrived, and the claims, each
 * a stretch that one connection has still to fetch. next_part only proposes a run and claim books
 * it, so book one before asking for another, or the same run comes back. advance moves a claim
 * forward and marks what came; release gives up the remainder.
 */
#include "download/transfer/part_map.h"

#include <algorithm>

namespace clipwell {

void TPartMap::reset(std::int64_t length) {
  m_length = length;
  m_arrived.clear();
  m_arrived_count = 0;
  m_claims.clear();
}

void TPartMap::set_length(std::int64_t length) {
  m_length = length;
  std::vector<TByteRun> runs;
  runs.swap(m_arrived);
  m_arrived_count = 0;
  // mark clips to m_length, so the new length must be set before the runs are put back and counted
  // again.
  for (const TByteRun& run : runs) mark(run);
  for (auto& [id, claim] : m_claims) {
    claim.end = std::min(claim.end, length);
    claim.asked_end = std::min(claim.asked_end, length);
    claim.pos = std::min(claim.pos, claim.end);
  }
}

void TPartMap::mark(TByteRun run) {
  run.to = std::min(run.to, m_length);
  if (run.to <= run.from) return;
  // The runs that touch or overlap the new one merge with it.
  auto first = std::lower_bound(m_arrived.begin(), m_arrived.end(), run.from,
                                [](const TByteRun& r, std::int64_t at) { return r.to < at; });
  auto last = first;
  // With 0-10 and 20-30 held, marking 10-20 swallows both and leaves 0-30: the count loses 20,
  // then gains 30.
  while (last != m_arrived.end() && last->from <= run.to) {
    run.from = std::min(run.from, last->from);
    run.to = std::max(run.to, last->to);
    m_arrived_count -= last->size();
    ++last;
  }
  first = m_arrived.erase(first, last);
  m_arrived.insert(first, run);
  m_arrived_count += run.size();
}

std::int64_t TPartMap::first_missing() const {
  if (m_arrived.empty() || m_arrived.front().from > 0) return 0;
  return m_arrived.front().to;
}

namespace {

// The runs of [0, length) that are in neither list, both sorted.
std::vector<TByteRun> gaps(const std::vector<TByteRun>& taken, std::int64_t length) {
  std::vector<TByteRun> open;
  std::int64_t at = 0;
  for (const TByteRun& run : taken) {
    if (run.from > at) open.push_back({at, run.from});
    at = std::max(at, run.to);
  }
  if (at < length) open.push_back({at, length});
  return open;
}

}  // namespace

std::optional<TByteRun> TPartMap::next_part(std::int64_t min_part) const {
  std::vector<TByteRun> taken = m_arrived;
  for (const auto& [id, claim] : m_claims) taken.push_back({claim.pos, claim.end});
  std::sort(taken.begin(), taken.end(),
            [](const TByteRun& a, const TByteRun& b) { return a.from < b.from; });
  if (const auto open = gaps(taken, m_length); !open.empty()) return open.front();
  const TClaim* largest = nullptr;
  for (const auto& [id, claim] : m_claims)
    if (!largest || claim.end - claim.pos > largest->end - largest->pos) largest = &claim;
  if (!largest || largest->end == unbounded || largest->end - largest->pos < 2 * min_part)
    return std::nullopt;
  // A claim with 100-300 left offers 200-300; it is shortened only when claim books that part.
  return TByteRun{largest->pos + (largest->end - largest->pos) / 2, largest->end};
}

TPartMap::TId TPartMap::claim(TByteRun part, std::int64_t asked_end) {
  // The shortened claim keeps its asked_end, which lets release extend it again later.
  for (auto& [id, other] : m_claims)
    if (other.pos <= part.from && part.from < other.end) other.end = part.from;
  const TId id = m_next_id++;
  m_claims[id] = {part.from, part.to, std::max(asked_end, part.to)};
  return id;
}

std::int64_t TPartMap::advance(TId id, std::int64_t count) {
  TClaim& claim = m_claims.at(id);
  // A split may have pulled the end in while the request still delivers, so bytes past it are not
  // counted.
  const std::int64_t taken = std::clamp<std::int64_t>(claim.end - claim.pos, 0, count);
  mark({claim.pos, claim.pos + taken});
  claim.pos += taken;
  return taken;
}

void TPartMap::release(TId id) {
  const auto found = m_claims.find(id);
  if (found == m_claims.end()) return;
  const TByteRun rest{found->second.pos, found->second.end};
  m_claims.erase(found);
  if (rest.size() <= 0) return;
  // The claim whose part ends nearest below the rest, with only arrived bytes in between.
  TClaim* below = nullptr;
  for (auto& [other_id, other] : m_claims)
    if (other.end <= rest.from && (!below || other.end > below->end)) below = &other;
  if (!below || below->asked_end <= below->end) return;
  const auto run = std::find_if(m_arrived.begin(), m_arrived.end(), [&](const TByteRun& r) {
    return r.from <= below->end && below->end < r.to;
  });
  // Say the claim below ends at 200 but asked up to 300, 200-250 has arrived and 250-300 is
  // released: its end moves to 300. It reads 200-250 a second time, which mark merges without
  // counting twice.
  const bool joined = below->end == rest.from || (run != m_arrived.end() && run->to >= rest.from);
  if (joined) below->end = std::min(below->asked_end, rest.to);
}

}  // namespace clipwell
