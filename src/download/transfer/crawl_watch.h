#pragma once
// Finds the connections of a stream in parts that crawl: a server may keep one connection alive
// at a byte every few seconds while it serves any new request at full pace, which no stall limit
// sees. A connection far slower than the fastest of the others, with much of its part still to
// come, is worth cutting and asking again for the rest. Pure logic: the caller says what time it
// is and how many bytes each connection has delivered, and cuts the connections itself.

#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <span>
#include <vector>

namespace clipwell {

struct TCrawlPolicy {
  // A connection's rate is measured over the last window, and it is judged only once it has run
  // a whole one.
  std::chrono::milliseconds window{2000};
  // It crawls when its rate times factor is below the rate of the fastest other connection
  // judged...
  double factor = 8;
  // ...and at its own rate the rest of its part would take longer than this many windows; one
  // that ends sooner is left to end.
  double rest_windows = 4;
};

// A running connection as the caller sees it at a tick.
struct TCrawlReading {
  int id = 0;                  // the caller's own
  std::int64_t delivered = 0;  // bytes its request delivered so far; never falls within one
  std::int64_t rest = 0;       // bytes of its part still to come
};

class TCrawlWatch {
 public:
  using TClock = std::chrono::steady_clock;

  explicit TCrawlWatch(const TCrawlPolicy& policy = {});

  // A connection began a request, the first or another: it is measured afresh from now, and not
  // judged for a window. delivered: the request's count at its start (mostly 0).
  void started(int id, TClock::time_point now, std::int64_t delivered);
  // The connection ended or went: it is neither judged nor compared with any more.
  void gone(int id);

  // Called often, with a reading of each running connection; ids never started are left out,
  // and a connection without a reading is not judged at this tick. Returns the connections that
  // crawl, to be cut and asked again for their rest; each is measured afresh from now, so it
  // comes again a window later at the soonest should the caller leave it running.
  std::vector<int> tick(TClock::time_point now, std::span<const TCrawlReading> readings);

 private:
  struct TSample {
    TClock::time_point at;
    std::int64_t delivered = 0;
  };
  struct TMeasure {
    TClock::time_point began;
    std::deque<TSample> samples;  // the oldest is at or before the window's start
  };

  TCrawlPolicy m_policy;
  std::map<int, TMeasure> m_watched;
};

}  // namespace clipwell
