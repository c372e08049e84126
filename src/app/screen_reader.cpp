#include "app/screen_reader.h"

#include <algorithm>

namespace clipwell {

bool TEventPace::offer(int percent, TClock::time_point now) {
  if (!m_told) return true;
  if (percent / 10 == *m_told / 10 && percent >= *m_told) {
    // Within the ten already told: nothing new to hear.
    m_held = false;
    return false;
  }
  if (now - m_told_at >= interval) return true;
  m_held = true;
  return false;
}

std::optional<TEventPace::TClock::time_point> TEventPace::due() const {
  if (!m_held) return std::nullopt;
  return m_told_at + interval;
}

void TEventPace::told(int percent, TClock::time_point now) {
  m_told = percent;
  m_told_at = now;
  m_held = false;
}

void TEventPace::reset() {
  m_told.reset();
  m_held = false;
}

std::string TProgressWords::offer(int percent, TClock::time_point now) {
  const int quarter = std::clamp(percent, 0, 99) / 25;
  if (!m_quarter || quarter < *m_quarter) {
    // The first percent, or one that went back (a new start of the transfer): counted from.
    m_quarter = quarter;
    m_said_at = now;
    return {};
  }
  if (quarter == *m_quarter || now - m_said_at < interval) return {};
  m_quarter = quarter;
  m_said_at = now;
  return std::to_string(percent) + "% downloaded";
}

void TProgressWords::reset() { m_quarter.reset(); }

std::string wait_announcement(const TRetryWait& wait) {
  return wait.cause + "; retrying in " + std::to_string(wait.seconds) + " s, try " +
         std::to_string(wait.number) + " of " + std::to_string(wait.tries);
}

std::string TWaitTeller::wait_begins(const TRetryWait& wait, const std::string& size_text) {
  // Waits in a row keep the size from before the first: only a new byte ends them.
  if (!m_size_at_wait) m_size_at_wait = size_text;
  return wait_announcement(wait);
}

std::string TWaitTeller::progress(const std::string& size_text) {
  if (!m_size_at_wait || *m_size_at_wait == size_text) return {};
  m_size_at_wait.reset();
  return progress_again_announcement;
}

void TWaitTeller::reset() { m_size_at_wait.reset(); }

}  // namespace clipwell
