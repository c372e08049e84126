/*
 * Reads a server's requested delay and sits out the pause between tries in a nested event loop.
 * The timer and the stop watch both just quit that loop, so each pass works out afresh why it
 * woke.
 */
#include "download/transfer/retry_wait.h"

#include <curl/curl.h>

#include <QTimer>
#include <algorithm>
#include <ctime>

#include "event/local_wait.h"
#include "text/text.h"

namespace clipwell {

std::string reconnect_note(long seconds, int number, int tries) {
  // Short enough for the size panel, like the widest size text.
  return "Retry in " + std::to_string(seconds) + " s (try " + std::to_string(number) + " of " +
         std::to_string(tries) + ")";
}

std::optional<std::chrono::seconds> parse_retry_after(const std::string& value) {
  const std::string trimmed = text_trim(value);
  if (trimmed.empty()) return std::nullopt;
  if (const auto seconds = text_to_count(trimmed)) return std::chrono::seconds(*seconds);
  const std::time_t when = curl_getdate(trimmed.c_str(), nullptr);
  // curl_getdate gives -1 for text it cannot read as a date.
  if (when < 0) return std::nullopt;
  // A date already past gives zero, not a negative wait.
  return std::chrono::seconds(std::max<std::time_t>(when - std::time(nullptr), 0));
}

bool wait_between_tries(std::chrono::milliseconds wait, int number, int tries, TStopSignal& stop,
                        TTransferProgress& progress) {
  using TClock = std::chrono::steady_clock;
  using std::chrono::seconds;
  // A fixed deadline keeps late wake-ups from adding up over the countdown.
  const auto until = TClock::now() + wait;
  TLocalWait local;
  QTimer timer;
  timer.setSingleShot(true);
  timer.setTimerType(Qt::PreciseTimer);
  QObject::connect(&timer, &QTimer::timeout, [&local] { local.quit(); });
  const TStopSignal::TWatch watch(stop, [&local] { local.quit(); });
  seconds said{-1};
  for (;;) {
    // Checked before the clock, so a stop that coincides with the deadline still returns false.
    if (stop.raised()) return false;
    const auto left = until - TClock::now();
    if (left <= TClock::duration::zero()) return true;
    // The note says the whole seconds left, and wakes the wait when that number changes.
    const auto shown = std::chrono::ceil<seconds>(left);
    if (shown != said)
      progress.note(reconnect_note(static_cast<long>(shown.count()), number, tries));
    said = shown;
    // With 3.4 s left the note says 4 and the timer runs 400 ms, to the 3 s mark; rounding up
    // avoids waking just short of it.
    timer.start(std::chrono::ceil<std::chrono::milliseconds>(left - (shown - seconds(1))));
    local.run();
  }
}

}  // namespace clipwell
