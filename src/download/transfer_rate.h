#pragma once
// The transfer's speed and the time it has left, as steady figures: the rate is smoothed over a
// few seconds and changes at most a few times a second, so that it can be read while it shows.

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

namespace clipwell {

// What the display shows beside the sizes while bytes arrive.
struct TTransferFigures {
  double bytes_per_second = 0;
  // Unknown without an announced size or while nothing arrives.
  std::optional<std::chrono::seconds> left;
  bool operator==(const TTransferFigures&) const = default;
};

// "1.21 Mb/s", "512 Kb/s", "800 b/s": the sizes' own units, per second.
std::string rate_text(double bytes_per_second);
// "8 s left", "2 min 5 s left", "1 h 20 min left".
std::string time_left_text(std::chrono::seconds left);

// Turns running counts of arrived bytes, as they come, into the figures. The clock says when
// each count came; tests drive their own.
class TTransferRate {
 public:
  using TClock = std::function<std::chrono::steady_clock::time_point()>;
  // The figures change at most this often.
  static constexpr std::chrono::milliseconds update_interval{250};
  // How far back the smoothed rate reaches: an older rate weighs 1/e after this long.
  static constexpr std::chrono::seconds smoothing{3};

  explicit TTransferRate(TClock clock = &std::chrono::steady_clock::now)
      : m_clock(std::move(clock)) {}

  // A new body begins: its first count is where the rate goes on from, not bytes that arrived
  // (a download kept from before, the same bytes asked for again after a break).
  void restart() { m_measuring = false; }
  // count bytes of total (0: none announced) have arrived. True when the figures changed.
  bool arrived(std::int64_t count, std::int64_t total);
  // None until a first interval has been measured.
  const std::optional<TTransferFigures>& figures() const { return m_figures; }

 private:
  TClock m_clock;
  bool m_measuring = false;
  std::chrono::steady_clock::time_point m_since{};
  std::int64_t m_count_since = 0;
  // Time measured so far: until it reaches the smoothing, the rate is the plain mean over it.
  std::chrono::duration<double> m_measured{0};
  double m_rate = 0;
  std::optional<TTransferFigures> m_figures;
};

}  // namespace clipwell
