#pragma once
// What a screen reader hears of a running job, apart from the window: the pace at which a fast
// value is told, and the words for a wait between tries and the return to progress.

#include <chrono>
#include <optional>
#include <string>

#include "download/progress.h"

namespace clipwell {

// A percentage that changes with every block is told at a human pace: when it reaches a whole
// ten percent that has not been told, but never twice within a second. A ten reached within the
// second is told as the second ends, with the value of that moment. What the window paints is
// not paced, only what it tells.
class TEventPace {
 public:
  using TClock = std::chrono::steady_clock;
  static constexpr std::chrono::milliseconds interval{1000};

  // The value is now percent: whether to tell it now. One held back makes due() say when.
  bool offer(int percent, TClock::time_point now);
  // When a value held back is to be told; none while nothing is held back.
  std::optional<TClock::time_point> due() const;
  // percent was told at now, whether offer() asked for it or it was told outright.
  void told(int percent, TClock::time_point now);
  // A new start: the next value is told at once.
  void reset();

 private:
  std::optional<int> m_told;
  TClock::time_point m_told_at{};
  bool m_held = false;
};

// A screen reader with its default settings says nothing of a progress bar inside a status bar,
// so the percent is also said in words ("50% downloaded") as each new quarter of the download
// is reached, never within a few seconds of the start or of the last time. A quarter reached
// within them is said at the first progress after them, with the percent of that moment; the
// outcome speaks for the end.
class TProgressWords {
 public:
  using TClock = std::chrono::steady_clock;
  static constexpr std::chrono::seconds interval{3};

  // The download shows percent now: the words to say now, or empty.
  std::string offer(int percent, TClock::time_point now);
  // A new start: its first percent is where the quarters are counted from.
  void reset();

 private:
  std::optional<int> m_quarter;  // the quarter last said, or the one the download began in
  TClock::time_point m_said_at{};
};

// "The connection broke; retrying in 4 s, try 3 of 10".
std::string wait_announcement(const TRetryWait& wait);

// What is said when the size panel shows progress again after a wait.
inline constexpr const char* progress_again_announcement = "The download goes on";

// Each wait between tries is said once, as it begins; the progress that follows it, once, when
// the first new byte shows. A wait that ends with the job says nothing more: the outcome does.
class TWaitTeller {
 public:
  // The words for the wait that begins; size_text is what the size panel showed before it.
  std::string wait_begins(const TRetryWait& wait, const std::string& size_text);
  // Progress is shown with size_text: the words for the return to it, or empty.
  std::string progress(const std::string& size_text);
  // The job has ended, or a new one begins.
  void reset();

 private:
  std::optional<std::string> m_size_at_wait;
};

}  // namespace clipwell
