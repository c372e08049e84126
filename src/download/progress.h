#pragma once
// The transfer's progress: the gauge and size text on the status bar, the Stop flag, and the
// pump that keeps the window alive between blocks.

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

#include "download/http_client.h"

namespace clipwell {

// "1.50 Mb" from 1000000 bytes up, "977 Kb" from 1024 up, else "1023 b". Kilobytes count 1024
// bytes, megabytes 1000000. The decimal separator is the locale's.
std::string format_size(std::int64_t count);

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
  // Gauge position and size text, repainted at once.
  virtual void show_progress(int position, const std::string& size_text) = 0;
  // Processes every pending window message.
  virtual void pump() = 0;
  // A passing word in place of the size text ("Retry in 4 s (try 2 of 10)"), until the
  // next progress.
  virtual void show_note(const std::string& text) { (void)text; }
  // A wait between tries begins; its countdown follows as notes.
  virtual void show_wait(const TRetryWait& wait) { (void)wait; }
};

class TTransferProgress {
 public:
  // The display is updated at most once per frame of a screen; every block still checks Stop
  // and pumps, so the transfer runs at the network's pace, not the painter's.
  static constexpr std::chrono::milliseconds display_interval{16};

  explicit TTransferProgress(TProgressView& view) : m_view(view) {}

  // The size the running transfer announced; 0 when it announced none.
  std::int64_t total_size = 0;
  // Set by Stop; cleared when a job starts, set again when its transfer has ended.
  bool stop_requested = false;
  // The job is abandoned: the window closes or the program is told to end.
  bool abandon = false;
  // Whatever the job is doing now should end.
  bool ending() const { return stop_requested || abandon; }

  void on_work_begin(std::int64_t expected);
  void on_work(THttpClient& sender, std::int64_t count);
  // Page fetches, and every request while it waits for data: pump, and cut the request when
  // the job is to end.
  void on_work_idle(THttpClient& sender);
  // A passing word in place of the size text, and a turn of the message loop.
  // The count takes its place again at the next show, the last one included.
  void note(const std::string& text);
  // A wait between tries begins.
  void wait_begins(const TRetryWait& wait) { m_view.show_wait(wait); }
  void pump() { m_view.pump(); }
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

  TProgressView& m_view;
  std::int64_t m_count = 0;
  bool m_pending = false;
  bool m_noted = false;  // a note stands in the size text
  std::chrono::steady_clock::time_point m_shown_at{};
};

}  // namespace clipwell
