#include "download/transfer/rate_governor.h"

#include <algorithm>

namespace clipwell {

TRateGovernor::TRateGovernor(const TGovernorPolicy& policy, int cap)
    : m_policy(policy), m_cap(std::max(1, cap)) {}

void TRateGovernor::open_window(TClock::time_point now, std::int64_t arrived) {
  m_window_start = now;
  m_window_bytes = arrived;
}

TRateGovernor::TStep TRateGovernor::tick(TClock::time_point now, std::int64_t arrived, bool room) {
  const bool worth_another = room && m_level < m_cap;
  if (m_window_bytes < 0) {
    if (worth_another) open_window(now, arrived);
    return TStep::keep;
  }
  if (now - m_window_start < m_policy.measure) return TStep::keep;
  const double seconds = std::chrono::duration<double>(now - m_window_start).count();
  const double rate = static_cast<double>(arrived - m_window_bytes) / seconds;
  m_window_bytes = -1;
  if (m_probing) {
    m_probing = false;
    if (rate < m_base_rate * m_policy.gain) {
      // No gain: the newest connection goes, its bytes kept, and the level stays as it was.
      m_level = std::max(1, m_level - 1);
      m_settled = true;
      m_settled_at = now;
      return TStep::drop;
    }
  } else if (m_settled && now - m_settled_at < m_policy.try_again) {
    return TStep::keep;
  }
  m_base_rate = rate;
  m_settled = false;
  return worth_another ? TStep::add : TStep::keep;
}

void TRateGovernor::added(TClock::time_point now, std::int64_t arrived) {
  ++m_level;
  m_probing = true;
  open_window(now, arrived);
}

void TRateGovernor::trial_delivered(TClock::time_point now, std::int64_t arrived) {
  if (m_probing) open_window(now, arrived);
}

void TRateGovernor::trial_gone() {
  if (!m_probing) return;
  m_probing = false;
  m_window_bytes = -1;
}

void TRateGovernor::turned_away(int running) {
  m_cap = std::max(1, running);
  m_level = std::min(m_level, m_cap);
}

void TRateGovernor::start_over() {
  m_level = 1;
  m_probing = false;
  m_window_bytes = -1;
}

}  // namespace clipwell
