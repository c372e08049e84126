#include "download/progress.h"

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
  total_size = expected;
  // The first work event of every body is shown.
  m_shown_at = {};
}

void TTransferProgress::on_work(THttpClient& sender, std::int64_t count) {
  m_count = count;
  m_pending = true;
  if (std::chrono::steady_clock::now() - m_shown_at >= display_interval) show();
  if (ending()) sender.disconnect();
  m_view.pump();
}

void TTransferProgress::on_work_idle(THttpClient& sender) {
  m_view.pump();
  if (ending()) sender.disconnect();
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
  m_shown_at = std::chrono::steady_clock::now();
  try {
    // Without an announced size there is nothing to divide by: the display stays as it is, but
    // for a note, which goes.
    if (total_size == 0) {
      if (m_noted) m_view.show_note("");
      m_noted = false;
      return;
    }
    m_noted = false;
    m_view.show_progress(progress_percent(m_count, total_size),
                         "  " + format_size(m_count) + " of " + format_size(total_size));
  } catch (...) {
    // A failing display never stops the transfer, nor leaves the guard that ends it.
  }
}

}  // namespace clipwell
