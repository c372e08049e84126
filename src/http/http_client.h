#pragma once
// An HTTP/1.1 client over libcurl that runs on the caller's thread: a GET returns when its
// request is over, while the thread's event loop goes on serving the window. Its events report
// each body as it comes; a stop signal, or a disconnect from inside an event, cuts it short.

#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "event/stop_signal.h"
#include "http/curl_multi.h"
#include "http/easy_handle.h"
#include "http/failures.h"

class QTimer;

namespace clipwell {

class TLocalWait;

struct TProxy {
  std::string server;  // empty: direct connection
  int port = 0;
  std::string username;  // empty: no credentials
  std::string password;
};

class THttpClient {
 public:
  // Raised at the start of each body read with the announced length, 0 when none is announced.
  using TBeginHandler = std::function<void(THttpClient&, std::int64_t expected)>;
  // Raised after each block of at most 32768 body bytes with the running total since begin.
  using TWorkHandler = std::function<void(THttpClient&, std::int64_t count)>;
  // Takes each block of the body as it arrives; may throw to end the GET.
  using TSink = std::function<void(std::string_view block)>;

  static constexpr std::size_t block_size = 32768;
  static constexpr int max_requests = 15;
  // A page read into a text, and a failure's body, stop at 8 MiB, far beyond any real page: past
  // it the rest is left unread and the connection closed, so no server can make memory grow
  // without end.
  static constexpr std::size_t page_cap = 8 * 1024 * 1024;

  THttpClient();
  ~THttpClient();
  THttpClient(const THttpClient&) = delete;
  THttpClient& operator=(const THttpClient&) = delete;

  void set_proxy(const TProxy& proxy);
  void set_user_agent(std::string user_agent);
  // The header lines a site asks for the stream at address ("User-Agent: ...", "Referer: ...",
  // "Cookie: ..."): from now on they take the place of the usual lines and user agent, in every
  // request and every handle made like this client's; its cookies go only to the address's own
  // scheme, host and port, wherever a redirect leads. Empty: the usual lines again.
  void set_site_headers(std::vector<std::string> lines, const std::string& address);
  // Header lines sent after the usual ones with every request from now on ("Range: bytes=N-").
  void set_extra_headers(std::vector<std::string> lines);
  // A request that receives nothing for this long fails with TBrokenConnection; none: no limit.
  // Only the time that the request's own wait was being served counts. Set during a request
  // (from its begin event), it counts from then.
  void set_stall_limit(std::optional<std::chrono::seconds> limit);
  // When stop is raised, the running request is cut at once and no other one begins.
  void set_stop(TStopSignal* stop);
  TStopSignal* stop() const { return m_stop; }

  TBeginHandler on_begin;
  TWorkHandler on_work;

  // Each GET waits in a local event loop of its own until its request is over: the thread
  // sleeps until the network, a timer or a window event wakes it.
  // The body of the final response, after redirects, as received: a body cut short, or cut at
  // page_cap, is used as far as it came, and when the last request allowed is redirected too the
  // body is empty.
  std::string get(const std::string& address);
  // Writes the body of the final response into sink block by block. The body must come whole:
  // one cut short, lengths that disagree and too many redirects are failures.
  void get(const std::string& address, const TSink& sink);

  // The query of the last address requested, "?" included; empty when it has none.
  const std::string& final_query() const { return m_final_query; }
  // The status of the last response whose headers came in whole; 0 when the last request got
  // none. Valid inside the begin event and after a GET.
  int status() const { return m_status; }
  // The value of the last header of that name in that response; empty when there is none.
  std::string header(const char* name) const;
  // The codings other than "identity" that the response's Content-Encoding names; empty when its
  // body is the plain bytes.
  std::string content_codings() const;

  // Cuts the connection. Called from inside an event.
  void disconnect() { m_cut = true; }
  // Ends the request running now from outside its events, as disconnect() does from inside.
  void cut_now();
  // A request is running.
  bool busy() const { return m_request_wait != nullptr; }
  // When the running request's last sign of life came: a line of its head or a body block.
  std::chrono::steady_clock::time_point last_arrival() const { return m_last_arrival; }

  // Other transfers (the extra connections of a download in parts) ride this client's multi
  // handle, so that one event loop drives them all.
  TCurlMulti& multi() { return *m_multi; }
  // A new handle for another transfer to address, set up as this client's own requests are:
  // proxy and its credentials, the user agent and usual header lines followed by extra_headers
  // (each one there, or a failure), and a copy of the cookies this client would send there.
  TEasyHandle new_handle_like_mine(const std::string& address,
                                   const std::vector<std::string>& extra_headers) const;
  // The address of the last request, after the redirects followed to it.
  const std::string& last_address() const { return m_last_address; }

 private:
  struct TResponse;
  void fetch(const std::string& address, const TSink& sink, bool whole);
  void perform(const std::string& address, TResponse& response);
  static std::size_t header_arrived(char* data, std::size_t, std::size_t size, void* self);
  static std::size_t body_arrived(char* data, std::size_t, std::size_t size, void* self);

  struct TCurl;
  std::unique_ptr<TCurlMulti> m_multi;
  std::unique_ptr<TCurl> m_curl;
  void apply_headers(const std::string& address = {});
  std::vector<std::string> header_lines(const std::vector<std::string>& extra,
                                        const std::string& address) const;

  std::string m_user_agent;
  std::vector<std::string> m_site_headers;
  std::string m_site_origin;  // the scheme, host and port that the site's cookies belong to
  std::vector<std::string> m_extra_headers;
  int m_status = 0;
  std::optional<std::chrono::seconds> m_stall_limit;
  TStopSignal* m_stop = nullptr;
  std::chrono::steady_clock::time_point m_last_arrival{};
  std::string m_final_query;
  std::string m_last_address;
  TProxy m_proxy;
  TResponse* m_response = nullptr;  // of the request running now
  bool m_cut = false;
  QTimer* m_stall_timer = nullptr;       // of the request running now
  TLocalWait* m_request_wait = nullptr;  // the wait of the request running now
};

}  // namespace clipwell
