#pragma once
// One exchange, a request and its answer, on a libcurl handle of its own that rides a multi
// handle, so that the thread's event loop drives it with every other. It reads the answer's head
// under the one cap, hands the body on block by block, pauses for the window's turn, keeps its
// own stall clock and its round of cookies, and reports its end once, from the event loop: never
// from inside one of libcurl's calls, so that its owner may let it go when told.

#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "http/address.h"
#include "http/cookies.h"
#include "http/curl_multi.h"
#include "http/easy_handle.h"
#include "http/response_headers.h"

class QTimer;

namespace clipwell {

// The longest header line a request carries, as long as the longest libcurl takes in an answer;
// no server takes a longer one. A request holds at most 1 MiB in all (libcurl's bound).
inline constexpr std::size_t max_request_header_line = 100 * 1024;

class TRequest final : private TCurlMulti::TTransfer {
 public:
  using TClock = std::chrono::steady_clock;
  static constexpr std::size_t block_size = 32768;

  // What the owner is told. The head and body handlers run inside libcurl's calls: they take
  // bytes in and wait for nothing, and a failure they throw ends the request, kept in failure().
  struct THandlers {
    // The head of an answer is in, its status 200 or more (interim answers pass by). False:
    // nothing of its body is wanted, and the connection closes.
    std::function<bool(TRequest&)> head;
    // A block of at most block_size bytes of the body. False: the connection closes after it.
    std::function<bool(TRequest&, std::string_view block)> body;
    // The request is over: told once, from the event loop, unless it was destroyed first. The
    // owner may destroy it from here.
    std::function<void(TRequest&)> ended;
    // Whether the time passing now is the server's to answer in; none: it always is. A wait that
    // holds the thread for something else (a job run nested inside the owner's own) is not.
    std::function<bool()> served;
  };

  // handle is set up for address (its options, header lines and cookies); the request takes it.
  TRequest(TCurlMulti& multi, TEasyHandle handle, const std::string& address, THandlers handlers);
  // Ends the exchange now if it runs, and reports nothing. Never from inside its own handlers.
  ~TRequest();
  TRequest(const TRequest&) = delete;
  TRequest& operator=(const TRequest&) = delete;

  // Sends the request. Fails with "The request could not be started".
  void start();
  // From inside a handler: the connection closes once it returns.
  void disconnect() { m_cut = true; }
  // The request ends now and its connection closes, or, from inside libcurl's calls (a stop
  // raised in a handler), as soon as they return; the end is reported as any other.
  void cut();
  // Receiving nothing for this long ends the request, stalled(); none: no limit. Set while the
  // request runs, it counts from then.
  void set_stall_limit(std::optional<std::chrono::seconds> limit);

  bool running() const { return m_state == TState::running; }
  const TPlace& place() const { return m_place; }
  // When it was sent, and when the last sign of life came: a line of the head or a body block.
  TClock::time_point began() const { return m_began; }
  TClock::time_point last_arrival() const { return m_last_arrival; }

  // The answer as it stands: the status of the last head that came whole (0 when none), its
  // status line as received, and its headers.
  long status() const { return m_status; }
  const std::string& status_line() const { return m_status_line; }
  std::string header(const char* name) const;
  // The codings other than "identity" that Content-Encoding names; empty for the plain bytes.
  std::string content_codings() const;
  // The length announced, -1 when none.
  std::int64_t announced() const;
  bool head_done() const { return m_head.head_done(); }
  // The request went out whole: libcurl counts its bytes once they are sent.
  bool sent() const;
  CURL* easy() const { return m_handle.get(); }

  // How it ended: libcurl's result with its words and the socket's error number, or a silence
  // past the stall limit, a cut (disconnect() or cut()), a head past its cap, or a failure that
  // a handler threw.
  CURLcode result() const { return m_result; }
  std::string_view error() const { return m_error; }
  long os_error() const;
  bool stalled() const { return m_stalled; }
  bool was_cut() const { return m_cut; }
  bool head_too_large() const { return m_head_too_large; }
  std::size_t head_size() const { return m_head.size(); }
  const std::exception_ptr& failure() const { return m_failure; }
  const std::optional<std::chrono::seconds>& stall_limit() const { return m_stall_limit; }

 private:
  enum class TState { waiting, running, over };
  void finished(CURLcode result) override;
  static std::size_t header_arrived(char* data, std::size_t, std::size_t size, void* self);
  static std::size_t body_arrived(char* data, std::size_t, std::size_t size, void* self);
  bool take_head_line(std::string_view line);
  bool head_ended();
  std::size_t take_body(std::string_view block);
  // Runs a handler; a failure it throws is kept, and counts as false.
  template <typename TCall>
  bool guarded(const TCall& call);
  void watch_silence();
  void end_now();
  void report_later();
  static void report(TRequest& request);
  void resume_later();
  void close_cookie_round();

  TCurlMulti& m_multi;
  TEasyHandle m_handle;
  TPlace m_place;
  THandlers m_handlers;
  // What the calls posted to the event loop find the request by; it goes with the request.
  std::shared_ptr<TRequest*> m_self;
  char m_error[CURL_ERROR_SIZE] = {};
  TState m_state = TState::waiting;
  THeadLines m_head;
  long m_status = 0;
  std::string m_status_line;
  bool m_body_wanted = false;
  std::vector<std::string> m_set_cookie2;  // values of the answer's "Set-Cookie2" headers
  std::vector<TCookie> m_twins;            // the cookie twins this request added
  bool m_cookie_round = false;             // the twins are in, and the round is not closed yet
  TClock::time_point m_began{};
  TClock::time_point m_last_arrival{};
  std::optional<std::chrono::seconds> m_stall_limit;
  std::unique_ptr<QTimer> m_stall_clock;
  CURLcode m_result = CURLE_OK;
  bool m_stalled = false;
  bool m_cut = false;
  bool m_head_too_large = false;
  std::exception_ptr m_failure;
};

}  // namespace clipwell
