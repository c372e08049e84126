#include "download/transfer/rate_governor.h"

#include <algorithm>
#include <cmath>
#include <utility>

namespace clipwell {

namespace {

// A first pace this many times the total rate was the server's start, sent at once.
constexpr double front_loaded = 2;

}  // namespace

TRateGovernor::TRateGovernor(const TGovernorPolicy& policy, int cap)
    : m_policy(policy), m_cap(std::max(1, cap)) {}

void TRateGovernor::open_window(TClock::time_point now, std::int64_t arrived) {
  m_window_start = now;
  m_window_bytes = arrived;
  if (!m_ramped) {
    m_first_block_at.reset();
    m_first_paused = false;
  }
}

void TRateGovernor::first_block(TClock::time_point now) {
  if (m_first_block_at && now - *m_first_block_at >= m_policy.first_pause) m_first_paused = true;
  m_first_block_at = now;
}

TRateGovernor::TStep TRateGovernor::tick(TClock::time_point now, std::int64_t arrived, bool room,
                                         std::int64_t remaining) {
  const bool worth_another = room && m_level < m_cap;
  if (m_window_bytes < 0) {
    if (worth_another) open_window(now, arrived);
    return TStep::keep;
  }
  const auto window = m_ramped ? m_policy.measure : m_policy.first_measure;
  const auto elapsed = now - m_window_start;
  if (elapsed <= std::chrono::milliseconds(0)) return TStep::keep;
  const double seconds = std::chrono::duration<double>(elapsed).count();
  const double rate = static_cast<double>(arrived - m_window_bytes) / seconds;
  if (!m_ramped && elapsed >= window && m_first_block_at &&
      now - *m_first_block_at >= m_policy.first_pause)
    m_first_paused = true;  // silent at the end of its measure
  // A first pace over twice what all of them bring together is no base: the server sent the
  // first connection's start at once (as servers that hold each connection back do).
  const bool fair_base = m_policy.gain > 1 && m_base_rate > 0 && m_base_rate <= rate * front_loaded;
  const bool burst_judged = m_probing && m_on_trial > 1 && m_trial_delivering;
  // Connections of a burst that bring no rise at all go as soon as a fifth of the window shows
  // it, so that a line one connection fills carries them only briefly.
  const bool no_rise_yet =
      burst_judged && elapsed >= window / 5 && fair_base && rate < m_base_rate * m_policy.gain;
  if (elapsed < window && !no_rise_yet) return TStep::keep;
  m_window_bytes = -1;
  if (!m_ramped) {
    // The first connection's pace is the base the others are judged by, unless it came in
    // bursts; they open at once.
    m_ramped = true;
    m_base_rate = m_first_paused ? 0 : rate;
    const bool soon_done =
        m_base_rate > 0 && static_cast<double>(remaining) / m_base_rate <
                               std::chrono::duration<double>(m_policy.worth).count();
    if (worth_another && !soon_done) return TStep::burst;
    m_settled = true;
    m_settled_at = now;
    return TStep::keep;
  }
  if (m_probing) {
    m_probing = false;
    const int on_trial = std::exchange(m_on_trial, 0);
    // One alone on trial stays when the rate rose by the factor gain. After a burst, as many
    // stay as the first connection's pace fits into the total rate, so that connections beyond
    // what the server or the line gives go; a gain of 1 or less asks for none.
    int level = m_level;
    if (on_trial > 1) {
      // Without a fair base every connection stays. With one, more connections that bring less
      // than one (a busy machine on a fast line) go too.
      if (fair_base)
        level = std::clamp(static_cast<int>(std::lround(rate / m_base_rate)), 1, m_level);
    } else if (rate < m_base_rate * m_policy.gain) {
      level = std::max(1, m_level - 1);
    }
    if (level < m_level || on_trial > 1) {
      m_settled = true;
      m_settled_at = now;
    }
    if (level < m_level) {
      m_level = level;
      return TStep::drop;
    }
    if (on_trial > 1) return TStep::keep;
  } else if (m_settled && now - m_settled_at < m_policy.try_again) {
    return TStep::keep;
  }
  m_base_rate = rate;
  m_settled = false;
  return worth_another ? TStep::add : TStep::keep;
}

bool TRateGovernor::first_answer(TClock::time_point now, std::int64_t arrived) {
  if (m_ramped || m_window_bytes >= 0 || m_level >= m_cap) return false;
  open_window(now, arrived);
  return true;
}

void TRateGovernor::added(TClock::time_point now, std::int64_t arrived) {
  m_trial_delivering = false;
  ++m_level;
  ++m_on_trial;
  m_probing = true;
  open_window(now, arrived);
}

void TRateGovernor::trial_delivered(TClock::time_point now, std::int64_t arrived) {
  if (!m_probing) return;
  m_trial_delivering = true;
  open_window(now, arrived);
}

void TRateGovernor::trial_gone() {
  if (!m_probing) return;
  m_probing = false;
  m_on_trial = 0;
  m_window_bytes = -1;
}

void TRateGovernor::turned_away(int running) {
  m_cap = std::max(1, running);
  m_level = std::min(m_level, m_cap);
}

void TRateGovernor::start_over() {
  m_level = 1;
  m_probing = false;
  m_on_trial = 0;
  m_ramped = false;
  m_settled = false;
  m_window_bytes = -1;
}

}  // namespace clipwell
