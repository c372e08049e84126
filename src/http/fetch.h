#pragma once
// One GET through a session: its request and, redirect by redirect, the ones that follow, each a
// TRequest of its own, waited for in a local event loop of the fetch's own, so that the thread
// sleeps until the network, a timer or a window event wakes it and the window goes on
// meanwhile. Its events report each body as it comes; a stop signal, or a disconnect from inside
// an event, cuts it short.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "event/local_wait.h"
#include "event/stop_signal.h"
#include "http/request.h"

namespace clipwell {

class THttpClient;

class TFetch {
 public:
  // Takes each block of the body as it arrives; may throw to end the GET.
  using TSink = std::function<void(std::string_view block)>;
  struct TEvents {
    // Raised at the start of each body read with the announced length, 0 when none is
    // announced; the request's status and headers are in.
    std::function<void(TRequest&, std::int64_t expected)> begin;
    // Raised after each block of at most block_size body bytes with the running total since
    // begin.
    std::function<void(TRequest&, std::int64_t count)> work;
  };

  static constexpr std::size_t block_size = TRequest::block_size;
  static constexpr int max_requests = 15;
  // A page read into a text, and a failure's body, stop at 8 MiB, far beyond any real page: past
  // it the rest is left unread and the connection closed, so no server can make memory grow
  // without end.
  static constexpr std::size_t page_cap = 8 * 1024 * 1024;

  // Its requests are the session's, and the session's stop signal cuts them.
  explicit TFetch(THttpClient& session, TEvents events = {});
  ~TFetch();
  TFetch(const TFetch&) = delete;
  TFetch& operator=(const TFetch&) = delete;

  void set_events(TEvents events) { m_events = std::move(events); }
  // Header lines sent after the usual ones with every request from now on ("Range: bytes=N-").
  void set_extra_headers(std::vector<std::string> lines) { m_extra_headers = std::move(lines); }
  // A request that receives nothing for this long fails with TBrokenConnection; none: no limit.
  // Only the time that the fetch's own wait was being served counts. Set during a request
  // (from its begin event), it counts from then.
  void set_stall_limit(std::optional<std::chrono::seconds> limit);
  // When stop is raised, the running request is cut at once and no other one begins.
  void set_stop(TStopSignal* stop) { m_stop = stop; }

  // The body of the final response, after redirects, as received: a body cut short, or cut at
  // page_cap, is used as far as it came, and when the last request allowed is redirected too the
  // body is empty.
  std::string page(const std::string& address);
  // Writes the body of the final response into sink block by block. The body must come whole:
  // one cut short, lengths that disagree and too many redirects are failures.
  void stream(const std::string& address, const TSink& sink);

  // Cuts the connection. Called from inside an event or the sink.
  void disconnect();
  // Ends the request running now from outside its events, as disconnect() does from inside.
  void cut_now();
  // A request is running.
  bool busy() const { return m_request && m_request->running(); }
  // When the running request's last sign of life came: a line of its head or a body block.
  TRequest::TClock::time_point last_arrival() const;
  // The last request, running or over: its answer's status and headers; none before the first.
  const TRequest* last_request() const { return m_request.get(); }

  // The query of the last address requested, "?" included; empty when it has none.
  const std::string& final_query() const { return m_final_query; }
  // The address of the last request, after the redirects followed to it.
  const std::string& last_address() const { return m_last_address; }

 private:
  // What one request's answer sends its body to, and how much of it came.
  struct TResponse {
    const TSink* sink = nullptr;
    bool whole = false;  // the body must come whole
    std::string location;
    bool chunked = false;
    std::int64_t announced = -1;
    std::int64_t count = 0;
    bool capped = false;  // the body reached page_cap and the rest was left unread
    std::string error_body;
  };
  static TResponse answer_for(const TSink* sink, bool whole);
  void run(const std::string& address, const TSink& sink, bool whole);
  void perform(const std::string& address);
  TRequest::THandlers handlers();
  bool take_head(TRequest& request);
  bool take_body(TRequest& request, std::string_view block);
  void raise_outcome() const;
  long status() const { return m_request ? m_request->status() : 0; }
  bool success() const;
  bool redirect() const;

  THttpClient& m_session;
  TEvents m_events;
  std::vector<std::string> m_extra_headers;
  std::optional<std::chrono::seconds> m_stall_limit;
  TStopSignal* m_stop;
  TLocalWait m_wait;
  std::unique_ptr<TRequest> m_request;  // the running or the last one
  bool m_request_over = false;          // its end has been reported
  TResponse m_response;                 // of that request
  std::string m_final_query;
  std::string m_last_address;
};

}  // namespace clipwell
