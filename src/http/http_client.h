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
#include "http/cookies.h"
#include "http/curl_multi.h"
#include "http/easy_handle.h"
#include "http/failures.h"
#include "http/fetch.h"
#include "http/request.h"

namespace clipwell {

struct TProxy {
  std::string server;  // empty: direct connection
  int port = 0;
  std::string username;  // empty: no credentials
  std::string password;
};

// How a new request's handle holds cookies: the session's own store, or a copy of it that
// nothing of the request's answer brings back.
enum class TCookieUse { shared, copied };

class THttpClient {
 public:
  // Raised at the start of each body read with the announced length, 0 when none is announced.
  using TBeginHandler = std::function<void(THttpClient&, std::int64_t expected)>;
  // Raised after each block of at most 32768 body bytes with the running total since begin.
  using TWorkHandler = std::function<void(THttpClient&, std::int64_t count)>;
  using TSink = TFetch::TSink;

  static constexpr std::size_t block_size = TFetch::block_size;
  static constexpr int max_requests = TFetch::max_requests;
  static constexpr std::size_t page_cap = TFetch::page_cap;

  THttpClient();
  ~THttpClient();
  THttpClient(const THttpClient&) = delete;
  THttpClient& operator=(const THttpClient&) = delete;

  void set_proxy(const TProxy& proxy) { m_proxy = proxy; }
  const TProxy& proxy() const { return m_proxy; }
  void set_user_agent(std::string user_agent) { m_user_agent = std::move(user_agent); }
  // The header lines a site asks for the stream at address ("User-Agent: ...", "Referer: ...",
  // "Cookie: ..."): from now on they take the place of the usual lines and user agent, in every
  // request made by this client; its cookies go only to the address's own scheme, host and port,
  // wherever a redirect leads. Empty: the usual lines again.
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
  const std::string& final_query() const;
  // The status of the last response whose headers came in whole; 0 when the last request got
  // none. Valid inside the begin event and after a GET.
  int status() const;
  // The value of the last header of that name in that response; empty when there is none.
  std::string header(const char* name) const;
  // The codings other than "identity" that the response's Content-Encoding names; empty when its
  // body is the plain bytes.
  std::string content_codings() const;

  // Cuts the connection. Called from inside an event.
  void disconnect();
  // Ends the request running now from outside its events, as disconnect() does from inside.
  void cut_now();
  // A request is running.
  bool busy() const;
  // When the running request's last sign of life came: a line of its head or a body block.
  std::chrono::steady_clock::time_point last_arrival() const;

  // Other transfers (the extra connections of a download in parts) ride this client's multi
  // handle, so that one event loop drives them all.
  TCurlMulti& multi() { return m_multi; }
  // A request to address on a handle of its own, set up as every request of this session is:
  // proxy and its credentials, the user agent and usual header lines followed by extra_headers
  // (each one there, or a failure), and the session's cookies or a copy of them.
  std::unique_ptr<TRequest> request(const std::string& address,
                                    const std::vector<std::string>& extra_headers,
                                    TRequest::THandlers handlers, TCookieUse cookies);
  // The address of the last request, after the redirects followed to it.
  const std::string& last_address() const;

 private:
  std::vector<std::string> header_lines(const std::vector<std::string>& extra,
                                        const std::string& address) const;

  // libcurl is set up once, before the first handle.
  struct TLibrary {
    TLibrary();
  } m_library;
  TCurlMulti m_multi;
  TCookieStore m_cookies;
  std::string m_user_agent;
  std::vector<std::string> m_site_headers;
  std::string m_site_origin;  // the scheme, host and port that the site's cookies belong to
  TStopSignal* m_stop = nullptr;
  TProxy m_proxy;
  std::unique_ptr<TFetch> m_fetch;
};

}  // namespace clipwell
