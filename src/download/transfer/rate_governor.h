#pragma once
// Decides how many connections a stream in parts runs. The first connection's pace is measured
// briefly from its answer; then, where the caller has room for them, every other connection
// opens at once, and as many stay as the total rate shows to be worth it against that pace.
// Later, one more is tried now and then, and stays while the total rate rises with it. Pure logic:
// the caller says what time it is and how many bytes have arrived, and runs the connections; so the
// decisions can be followed with a clock of one's own.

#include <chrono>
#include <cstdint>
#include <optional>

namespace clipwell {

struct TGovernorPolicy {
  // The total rate is measured over this long before and after each connection is added; a
  // connection stays when the rate rose by the factor gain; 1 or less keeps every one.
  std::chrono::milliseconds measure{500};
  double gain = 1.2;
  // The first connection's own pace is measured over this long before the others open.
  std::chrono::milliseconds first_measure{20};
  // Once settled, another connection is tried after this long, in case the server's pace
  // changed.
  std::chrono::milliseconds try_again{10000};
  // A pause this long between the first connection's blocks while its pace is measured shows a
  // server that sends in bursts: that pace is then no base.
  std::chrono::milliseconds first_pause{5};
  // A first pace without pauses that brings the rest within this long leaves more connections
  // little to gain.
  std::chrono::milliseconds worth{1000};
};

class TRateGovernor {
 public:
  using TClock = std::chrono::steady_clock;
  // What the caller does next.
  enum class TStep {
    keep,   // nothing
    add,    // add a connection and tell added()
    burst,  // add connections up to the cap at once, telling added() for each
    drop,   // drop the newest connections down to the level, which is down already
  };

  // cap: connections to the host at most, the main one included.
  TRateGovernor(const TGovernorPolicy& policy, int cap);

  // Connections wanted now, and at most.
  int level() const { return m_level; }
  int cap() const { return m_cap; }
  // The last connection added is on trial.
  bool probing() const { return m_probing; }

  // Called often. room: another connection could be added apart from the level, as the server
  // answers ranges and enough is left for one; remaining: the bytes still to come.
  TStep tick(TClock::time_point now, std::int64_t arrived, bool room, std::int64_t remaining);
  // The first connection's answer: its pace is measured from now on, unless it is already.
  // True when that measure begins.
  bool first_answer(TClock::time_point now, std::int64_t arrived);
  // A block of the first connection's arrived. Told while its pace is measured.
  void first_block(TClock::time_point now);
  bool measuring_first() const { return !m_ramped && m_window_bytes >= 0; }
  // A connection was added on trial: its window opens.
  void added(TClock::time_point now, std::int64_t arrived);
  // The trial connection's first byte: its window opens anew, its set-up left out.
  void trial_delivered(TClock::time_point now, std::int64_t arrived);
  // The trial connection went before its window closed: no judgement on it.
  void trial_gone();
  // The server turned a connection away: as many as are running, for the rest of the run.
  void turned_away(int running);
  // Everything arrived is gone: one connection, no window.
  void start_over();

 private:
  void open_window(TClock::time_point now, std::int64_t arrived);

  TGovernorPolicy m_policy;
  int m_level = 1;
  int m_cap;
  bool m_probing = false;
  int m_on_trial = 0;               // connections added since the last judgement
  bool m_trial_delivering = false;  // the newest of them has given its first byte
  bool m_ramped = false;            // the first connection's pace is known
  bool m_settled = false;
  double m_base_rate = 0;                              // 0: no base to judge by
  std::optional<TClock::time_point> m_first_block_at;  // the first connection's last block
  bool m_first_paused = false;                         // it paused while its pace was measured
  TClock::time_point m_window_start{};
  std::int64_t m_window_bytes = -1;  // arrived at the window's start; -1: no window yet
  TClock::time_point m_settled_at{};
};

}  // namespace clipwell
