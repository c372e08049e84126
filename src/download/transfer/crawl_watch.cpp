#include "download/transfer/crawl_watch.h"

#include <algorithm>

namespace clipwell {

TCrawlWatch::TCrawlWatch(const TCrawlPolicy& policy) : m_policy(policy) {
  // A window of no length would measure no rate at all, and a factor below one would cut the
  // faster connection.
  m_policy.window = std::max(m_policy.window, std::chrono::milliseconds(1));
  m_policy.factor = std::max(m_policy.factor, 1.0);
}

void TCrawlWatch::started(int id, TClock::time_point now, std::int64_t delivered) {
  TMeasure& measure = m_watched[id];
  measure.began = now;
  measure.samples.assign(1, TSample{now, delivered});
}

void TCrawlWatch::gone(int id) { m_watched.erase(id); }

std::vector<int> TCrawlWatch::tick(TClock::time_point now,
                                   std::span<const TCrawlReading> readings) {
  struct TJudged {
    int id;
    std::int64_t delivered;
    std::int64_t rest;
    double rate;
  };
  std::vector<TJudged> judged;
  const TClock::time_point window_start = now - m_policy.window;
  for (const TCrawlReading& reading : readings) {
    const auto found = m_watched.find(reading.id);
    if (found == m_watched.end()) continue;
    TMeasure& measure = found->second;
    if (now <= measure.samples.back().at)
      measure.samples.back().delivered = reading.delivered;
    else
      measure.samples.push_back({now, reading.delivered});
    // Only the last sample at or before the window's start is needed as its base.
    while (measure.samples.size() > 1 && measure.samples[1].at <= window_start)
      measure.samples.pop_front();
    if (measure.began > window_start) continue;
    // Ticks come when they come: the base may lie a little before the window's start.
    const TSample& base = measure.samples.front();
    const double seconds = std::chrono::duration<double>(now - base.at).count();
    judged.push_back({reading.id, reading.delivered, reading.rest,
                      static_cast<double>(reading.delivered - base.delivered) / seconds});
  }

  std::vector<int> crawling;
  const double window_seconds = std::chrono::duration<double>(m_policy.window).count();
  for (const TJudged& one : judged) {
    double fastest = -1;  // none other judged
    for (const TJudged& other : judged)
      if (other.id != one.id) fastest = std::max(fastest, other.rate);
    // Strictly below: when all deliver nothing, nobody is cut.
    if (one.rate * m_policy.factor >= fastest) continue;
    if (static_cast<double>(one.rest) <= one.rate * m_policy.rest_windows * window_seconds)
      continue;
    crawling.push_back(one.id);
    // The others are judged on the rates taken above, not on this fresh start.
    started(one.id, now, one.delivered);
  }
  return crawling;
}

}  // namespace clipwell
