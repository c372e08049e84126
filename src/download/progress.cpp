#include "download/progress.h"

#include "text/text.h"

#include <algorithm>
#include <cfenv>
#include <cmath>
#include <cstdio>

namespace clipwell {

int progress_percent(std::int64_t count, std::int64_t total) {
  const double percent = static_cast<double>(count) / static_cast<double>(total) * 100;
  // nearbyint rounds in the current mode, which is to nearest with ties to even.
  return static_cast<int>(std::nearbyint(percent));
}

void TTransferProgress::on_work_begin(std::int64_t expected) {
  m_total = expected;
  judge_whole();
  m_rate.restart();
  // The first work event of every body is shown.
  m_shown_at = {};
}

void TTransferProgress::on_work(std::int64_t count) {
  m_count = count;
  m_pending = true;
  m_rate.arrived(m_before + count, m_total == 0 ? 0 : m_whole);
  if (m_clock() - m_shown_at >= display_interval) show();
}

void TTransferProgress::judge_whole() {
  m_whole = m_share >= 1 ? m_before + m_total
                         : static_cast<std::int64_t>(
                               std::llround(static_cast<double>(m_before + m_total) / m_share));
}

void TTransferProgress::note(const std::string& text) {
  m_view.show_note(text);
  m_noted = true;
  m_pending = true;
}

void TTransferProgress::finish() noexcept {
  if (m_pending) show();
}

void TTransferProgress::show() {
  m_pending = false;
  m_shown_at = m_clock();
  try {
    // Without an announced size there is nothing to divide by: the display stays as it is, but
    // for a note, which goes.
    if (m_total == 0) {
      if (m_noted) m_view.show_note("");
    } else {
      const std::int64_t count = m_before + m_count;
      const std::int64_t total = std::max(m_whole, count);
      m_view.show_progress(progress_percent(count, total),
                           "  " + format_size(count) + " of " + format_size(total));
    }
    m_noted = false;
    // The speed shows with or without an announced size; the time left needs one.
    if (const auto& figures = m_rate.figures()) m_view.show_figures(*figures);
  } catch (...) {
    // A failing display never stops the transfer, nor leaves the guard that ends it.
  }
}

}  // namespace clipwell
