#pragma once
// The transfer's progress on the status bar: the gauge and the size text.

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <utility>

#include "download/transfer_rate.h"

namespace clipwell {

// count / total * 100, rounded to the nearest integer with halves to the even neighbour.
int progress_percent(std::int64_t count, std::int64_t total);

// A wait between tries of a broken transfer, as it begins: why ("The connection broke"), how
// long, and which try of how many comes after it.
struct TRetryWait {
  std::string cause;
  long seconds = 0;
  int number = 0;
  int tries = 0;
};

// What the progress needs of the window.
class TProgressView {
 public:
  virtual ~TProgressView() = default;
  // Gauge position and size text.
  virtual void show_progress(int position, const std::string& size_text) = 0;
  // A passing word in place of the size text ("Retry in 4 s (try 2 of 10)"), until the
  // next progress.
  virtual void show_note(const std::string& text) { (void)text; }
  // A wait between tries begins; its countdown follows as notes.
  virtual void show_wait(const TRetryWait& wait) { (void)wait; }
  // The speed and the time left beside the progress, while bytes arrive.
  virtual void show_figures(const TTransferFigures& figures) { (void)figures; }
};

// The transfer's display: the gauge, the size text, the speed and the time left of one job's
// transfer. It only shows; the job keeps its own figures.
class TTransferProgress {
 public:
  // The display is updated at most once per frame of a screen, so the transfer runs at the
  // network's pace, not the painter's.
  static constexpr std::chrono::milliseconds display_interval{16};

  using TClock = std::function<std::chrono::steady_clock::time_point()>;

  // The clock judges when a frame has passed; tests drive their own.
  explicit TTransferProgress(TProgressView& view, TClock clock = &std::chrono::steady_clock::now)
      : m_view(view), m_clock(std::move(clock)), m_rate(m_clock) {}

  // A body begins with the size it announced (0: none), which the gauge divides by.
  void on_work_begin(std::int64_t expected);
  // The size divided by changes within the body (an estimate that grows as fragments come); the
  // rate goes on measuring.
  void on_expected(std::int64_t expected) {
    m_total = expected;
    judge_whole();
  }
  // count of the announced size have arrived.
  void on_work(std::int64_t count);
  // A passing word in place of the size text; the count takes its place again at the next
  // show, the last one included.
  void note(const std::string& text);
  // A wait between tries begins.
  void wait_begins(const TRetryWait& wait) { m_view.show_wait(wait); }
  // The streams of one video, fetched one after another, share one display. before: the bytes of
  // the streams before this one; share: the part of all the streams' bytes that this one and
  // those before it are expected to make (1: it is the last, and the whole is known).
  void set_stage(std::int64_t before, double share) {
    m_before = before;
    m_share = share > 0 && share <= 1 ? share : 1;
    judge_whole();
  }
  // The transfer has ended: the display shows the last count seen.
  void finish() noexcept;

  // Calls finish() when the transfer's scope is left, whichever way: complete, stopped or failed.
  class TFinishGuard {
   public:
    explicit TFinishGuard(TTransferProgress& progress) : m_progress(progress) {}
    ~TFinishGuard() { m_progress.finish(); }
    TFinishGuard(const TFinishGuard&) = delete;
    TFinishGuard& operator=(const TFinishGuard&) = delete;

   private:
    TTransferProgress& m_progress;
  };

 private:
  void show();
  // All the streams' bytes as this one's size lets them be judged, once per size rather than
  // per block.
  void judge_whole();

  TProgressView& m_view;
  TClock m_clock;
  TTransferRate m_rate;
  std::int64_t m_total = 0;
  std::int64_t m_count = 0;
  std::int64_t m_before = 0;
  double m_share = 1;
  std::int64_t m_whole = 0;  // what all the streams hold, as judged
  bool m_pending = false;
  bool m_noted = false;  // a note stands in the size text
  std::chrono::steady_clock::time_point m_shown_at{};
};

}  // namespace clipwell
