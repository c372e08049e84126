#pragma once
// An HTTP/1.1 client over libcurl that runs on the caller's thread: a GET returns when its
// requests are over, while the thread's event loop goes on serving the window.

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "event/stop_signal.h"
#include "http/cookies.h"
#include "http/curl_multi.h"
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

// A session: what every request of a job shares (the proxy and its credentials, the user agent,
// a site's header lines, the cookies, and the multi handle that the thread's event loop drives).
// Its GETs are fetches (TFetch) that each wait for their own requests; nothing of a request
// stays here.
class THttpClient {
 public:
  using TSink = TFetch::TSink;
  using TEvents = TFetch::TEvents;

  static constexpr std::size_t block_size = TFetch::block_size;
  static constexpr int max_requests = TFetch::max_requests;
  static constexpr std::size_t page_cap = TFetch::page_cap;

  THttpClient();
  // Every request of the session has gone before.
  ~THttpClient();
  THttpClient(const THttpClient&) = delete;
  THttpClient& operator=(const THttpClient&) = delete;

  void set_proxy(const TProxy& proxy) { m_proxy = proxy; }
  const TProxy& proxy() const { return m_proxy; }
  void set_user_agent(std::string user_agent) { m_user_agent = std::move(user_agent); }
  // The header lines a site asks for the stream at address ("User-Agent: ...", "Referer: ...",
  // "Cookie: ..."): from now on they take the place of the usual lines and user agent, in every
  // request of this session; its cookies go only to the address's own scheme, host and port,
  // wherever a redirect leads. Empty: the usual lines again.
  void set_site_headers(std::vector<std::string> lines, const std::string& address);
  // When stop is raised, the running request of each fetch is cut at once and no other one
  // begins; a fetch may name a stop of its own.
  void set_stop(TStopSignal* stop) { m_stop = stop; }
  TStopSignal* stop() const { return m_stop; }

  // A fetch of the page (TFetch::page) and of a stream (TFetch::stream), with events of the
  // caller's own for each body.
  std::string get(const std::string& address, const TEvents& events = {});
  void get(const std::string& address, const TSink& sink, const TEvents& events = {});
  // Of the last of these GETs: the query of the last address requested, "?" included (empty
  // when it has none), and that address, after the redirects followed to it.
  const std::string& final_query() const { return m_final_query; }
  const std::string& last_address() const { return m_last_address; }

  // Every request rides this multi handle, so that one event loop drives them all.
  TCurlMulti& multi() { return m_multi; }
  // A request to address on a handle of its own, set up as every request of this session is:
  // proxy and its credentials, the user agent and usual header lines followed by extra_headers
  // (each one there, or a failure), and the session's cookies or a copy of them.
  std::unique_ptr<TRequest> request(const std::string& address,
                                    const std::vector<std::string>& extra_headers,
                                    TRequest::THandlers handlers, TCookieUse cookies);

 private:
  std::vector<std::string> header_lines(const std::vector<std::string>& extra,
                                        const std::string& address) const;
  void run_fetch(const TEvents& events, const std::function<void(TFetch&)>& run);
  void keep_place_of(const TFetch& fetch);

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
  std::string m_final_query;
  std::string m_last_address;
};

}  // namespace clipwell
