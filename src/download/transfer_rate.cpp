#include "download/transfer_rate.h"

#include "text/text.h"

#include <algorithm>
#include <cmath>

namespace clipwell {

std::string rate_text(double bytes_per_second) {
  return format_size(std::llround(std::max(0.0, bytes_per_second))) + "/s";
}

std::string time_left_text(std::chrono::seconds left) {
  const long long total = std::max<long long>(0, left.count());
  if (total < 60) return std::to_string(total) + " s left";
  if (total < 3600)
    return std::to_string(total / 60) + " min " + std::to_string(total % 60) + " s left";
  return std::to_string(total / 3600) + " h " + std::to_string(total % 3600 / 60) + " min left";
}

bool TTransferRate::arrived(std::int64_t count, std::int64_t total) {
  const auto now = m_clock();
  if (!m_measuring || count < m_count_since) {
    m_measuring = true;
    m_since = now;
    m_count_since = count;
    return false;
  }
  const std::chrono::duration<double> span = now - m_since;
  if (span < update_interval) return false;
  const double instant = static_cast<double>(count - m_count_since) / span.count();
  m_measured += span;
  // An exponential mean over the smoothing time, which follows each interval's weight whatever
  // its length; over the first seconds, the plain mean of all that was measured, so that the
  // first figure is not pulled towards nothing.
  const double weight =
      std::max(1 - std::exp(-span.count() / std::chrono::duration<double>(smoothing).count()),
               span.count() / m_measured.count());
  m_rate += weight * (instant - m_rate);
  m_since = now;
  m_count_since = count;

  TTransferFigures figures{m_rate, std::nullopt};
  if (total > 0 && m_rate > 0)
    figures.left = std::chrono::seconds(std::llround(
        std::ceil(static_cast<double>(std::max<std::int64_t>(0, total - count)) / m_rate)));
  if (figures == m_figures) return false;
  m_figures = figures;
  return true;
}

}  // namespace clipwell
