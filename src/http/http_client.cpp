#include "http/http_client.h"

#include <curl/curl.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <vector>

#include <QTimer>

#include "event/local_wait.h"
#include "http/address.h"
#include "http/cookies.h"
#include "http/name_lookup.h"
#include "http/outcome.h"
#include "http/response_headers.h"

namespace clipwell {

namespace {

using TClock = std::chrono::steady_clock;
// Bytes taken from the socket at once: fewer turns of the loop than one block each.
constexpr long read_size = 128 * 1024;

// The options every request shares, the proxy's included.
void set_common_options(CURL* easy, const TProxy& proxy) {
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(easy, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(easy, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  curl_easy_setopt(easy, CURLOPT_BUFFERSIZE, static_cast<long>(read_size));
  // Redirects are followed by our own loop, so that every body raises its events.
  curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 0L);
  // An empty string enables the cookie engine without reading a file.
  curl_easy_setopt(easy, CURLOPT_COOKIEFILE, "");
  // Direct unless a proxy is set; the environment's proxy variables (http_proxy, no_proxy and
  // their kin) never apply.
  curl_easy_setopt(easy, CURLOPT_PROXY, proxy.server.c_str());
  curl_easy_setopt(easy, CURLOPT_NOPROXY, "");
  curl_easy_setopt(easy, CURLOPT_PROXYTYPE, static_cast<long>(CURLPROXY_HTTP));
  curl_easy_setopt(easy, CURLOPT_PROXYPORT, static_cast<long>(proxy.port));
  curl_easy_setopt(easy, CURLOPT_PROXYAUTH, static_cast<long>(CURLAUTH_BASIC));
  const bool credentials = !proxy.username.empty();
  curl_easy_setopt(easy, CURLOPT_PROXYUSERNAME, credentials ? proxy.username.c_str() : nullptr);
  curl_easy_setopt(easy, CURLOPT_PROXYPASSWORD, credentials ? proxy.password.c_str() : nullptr);
}

}  // namespace

struct THttpClient::TCurl {
  CURL* easy = curl_easy_init();
  curl_slist* headers = nullptr;
  char error[CURL_ERROR_SIZE] = {};

  TCurl() {
    if (!easy) throw TFailure("Out of memory");
  }
  ~TCurl() {
    curl_easy_cleanup(easy);
    curl_slist_free_all(headers);
  }
};

// What one request of a GET found out. The status sends the body: a success's to the sink, a
// redirect's nowhere, a failure's into the error body.
struct THttpClient::TResponse {
  const TSink* sink = nullptr;
  bool whole = false;  // the body must come whole
  long code = 0;
  std::string status_line;  // as received; libcurl keeps only its parts
  std::int64_t announced = -1;
  bool chunked = false;
  std::string location;  // the redirect target
  std::int64_t count = 0;
  THeadLines head;
  bool capped = false;  // the body reached page_cap and the rest was left unread
  std::string error_body;
  std::vector<std::string> set_cookie2;  // values of the "Set-Cookie2" headers
  std::exception_ptr failure;

  bool redirect() const { return is_redirect(code, !location.empty()); }
  bool success() const { return is_success(code); }
};

THttpClient::THttpClient() {
  static const bool initialised = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
  if (!initialised) throw TFailure("The network library could not be initialised");
  m_multi = std::make_unique<TCurlMulti>();
  m_curl = std::make_unique<TCurl>();
  CURL* easy = m_curl->easy;
  set_common_options(easy, m_proxy);
  curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, m_curl->error);
  set_user_agent({});
}

// The request's handle leaves the multi handle before either goes.
THttpClient::~THttpClient() {
  if (m_curl) m_multi->remove(m_curl->easy);
}

void THttpClient::set_proxy(const TProxy& proxy) {
  m_proxy = proxy;
  set_common_options(m_curl->easy, m_proxy);
}

namespace {

// The lines as a libcurl header list; every line is there, or it fails.
curl_slist* header_list(const std::vector<std::string>& lines) {
  curl_slist* list = nullptr;
  for (const std::string& line : lines) {
    curl_slist* more = curl_slist_append(list, line.c_str());
    if (!more) {
      curl_slist_free_all(list);
      throw TFailure("Out of memory");
    }
    list = more;
  }
  return list;
}

}  // namespace

namespace {

// "http://Host:8080/a?b" gives "http://host:8080": where a cookie may go.
std::string origin_of(const std::string& address) {
  const std::size_t scheme = address.find("://");
  const std::size_t end =
      scheme == std::string::npos ? std::string::npos : address.find_first_of("/?#", scheme + 3);
  std::string origin = address.substr(0, end);
  for (char& c : origin) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return origin;
}

bool is_cookie_line(const std::string& line) {
  std::string name = line.substr(0, 7);
  for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return name == "cookie:";
}

}  // namespace

TEasyHandle THttpClient::new_handle_like_mine(const std::string& address,
                                              const std::vector<std::string>& extra_headers) const {
  curl_slist* list = header_list(header_lines(extra_headers, address));
  TEasyHandle handle(curl_easy_init(), list);
  if (!handle) {
    curl_slist_free_all(list);
    throw TFailure("Out of memory");
  }
  CURL* easy = handle.get();
  set_common_options(easy, m_proxy);
  curl_easy_setopt(easy, CURLOPT_URL, address.c_str());
  curl_easy_setopt(easy, CURLOPT_HTTPHEADER, list);
  // A copy of the cookies, with the twins our rules add for this address; the copy is the new
  // handle's own, so the twins never reach this client's engine.
  for (const TCookie& cookie : cookies_of(m_curl->easy)) add_cookie(easy, cookie.line());
  add_cookie_twins(easy, place_of(address));
  return handle;
}

void THttpClient::set_user_agent(std::string user_agent) {
  m_user_agent = std::move(user_agent);
  apply_headers();
}

void THttpClient::set_site_headers(std::vector<std::string> lines, const std::string& address) {
  m_site_headers = std::move(lines);
  m_site_origin = origin_of(address);
  apply_headers(address);
}

void THttpClient::set_extra_headers(std::vector<std::string> lines) {
  m_extra_headers = std::move(lines);
  apply_headers();
}

void THttpClient::set_stall_limit(std::optional<std::chrono::seconds> limit) {
  m_stall_limit = limit;
  if (!m_stall_timer) return;
  m_last_arrival = std::chrono::steady_clock::now();
  if (limit)
    m_stall_timer->start(*limit);
  else
    m_stall_timer->stop();
}

void THttpClient::set_stop(TStopSignal* stop) { m_stop = stop; }

void THttpClient::cut_now() {
  m_cut = true;
  if (m_request_wait) m_request_wait->quit();
}

std::string THttpClient::header(const char* name) const { return header_of(m_curl->easy, name); }

std::string THttpClient::content_codings() const { return clipwell::content_codings(m_curl->easy); }

std::vector<std::string> THttpClient::header_lines(const std::vector<std::string>& extra,
                                                   const std::string& address) const {
  // libcurl writes "Host" (and its cookie line) first; ours follow. The empty "Proxy-Connection"
  // keeps libcurl from adding that line through a proxy.
  std::vector<std::string> lines = m_site_headers;
  // A redirect elsewhere gets no cookie of the site's.
  if (!lines.empty() && origin_of(address) != m_site_origin)
    lines.erase(std::remove_if(lines.begin(), lines.end(), is_cookie_line), lines.end());
  if (lines.empty() && m_site_headers.empty()) {
    lines = {"Content-Type: text/html", "Accept: text/html, */*"};
    if (!m_user_agent.empty()) lines.push_back("User-Agent: " + m_user_agent);
  }
  lines.insert(lines.end(), extra.begin(), extra.end());
  lines.push_back("Proxy-Connection:");
  return lines;
}

void THttpClient::apply_headers(const std::string& address) {
  curl_slist* list = header_list(header_lines(m_extra_headers, address));
  curl_easy_setopt(m_curl->easy, CURLOPT_HTTPHEADER, list);
  curl_slist_free_all(m_curl->headers);
  m_curl->headers = list;
}

std::string THttpClient::get(const std::string& address) {
  std::string body;
  fetch(
      address, [&body](std::string_view block) { body.append(block); }, false);
  return body;
}

void THttpClient::get(const std::string& address, const TSink& sink) { fetch(address, sink, true); }

void THttpClient::fetch(const std::string& address, const TSink& sink, bool whole) {
  std::string current = blanks_encoded(address);
  // The final query is the query as the caller or the server wrote it, blanks and all; only the
  // request line carries them encoded.
  std::string query = written_query(address).value_or("");
  for (int request = 1;; ++request) {
    TResponse response;
    response.sink = &sink;
    response.whole = whole;
    m_final_query = query;
    m_last_address = current;
    perform(current, response);
    if (response.redirect()) {
      if (request == max_requests) {
        if (whole) throw too_many_redirects();
        return;
      }
      current = resolve(current, blanks_encoded(response.location));
      if (const auto written = written_query(response.location))
        query = *written;
      else if (place_of(current).query.empty())
        query.clear();
      // Otherwise the target kept the current query (a location of a fragment alone).
      continue;
    }
    // A request cut before any response arrived ends like a cut transfer: normally.
    if (response.code == 0 || response.success()) return;
    throw TProtocolFailure(response.status_line, static_cast<int>(response.code),
                           std::move(response.error_body));
  }
}

std::size_t THttpClient::header_arrived(char* data, std::size_t, std::size_t size, void* self) {
  auto& client = *static_cast<THttpClient*>(self);
  TResponse& r = *client.m_response;
  CURL* easy = client.m_curl->easy;
  std::string_view line(data, size);
  const THeadLines::TLine kind = r.head.take(line);
  if (THeadLines::alive(kind)) client.m_last_arrival = std::chrono::steady_clock::now();
  if (kind == THeadLines::TLine::status) {
    // A new response begins (an interim one may have come before it).
    TResponse next;
    next.sink = r.sink;
    next.whole = r.whole;
    next.head = r.head;
    r = std::move(next);
    while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.remove_suffix(1);
    r.status_line = line;
    return size;
  }
  if (kind == THeadLines::TLine::too_large) {
    r.failure = std::make_exception_ptr(head_too_large(r.head.size()));
    return 0;
  }
  if (kind != THeadLines::TLine::end) return size;
  // The headers are in: libcurl has parsed what the body's reading needs.
  curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &r.code);
  if (r.code < 200) return size;
  client.m_status = static_cast<int>(r.code);
  r.location = header_of(easy, "Location");
  curl_header* cookie2 = nullptr;
  for (std::size_t i = 0;
       curl_easy_header(easy, "Set-Cookie2", i, CURLH_HEADER, -1, &cookie2) == CURLHE_OK; ++i)
    r.set_cookie2.emplace_back(cookie2->value);
  r.chunked = header_of(easy, "Transfer-Encoding").find("chunked") != std::string::npos;
  curl_off_t announced = -1;
  curl_easy_getinfo(easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &announced);
  r.announced = announced;
  if (r.whole && r.success() && !r.chunked && lengths_disagree(easy)) {
    r.failure = std::make_exception_ptr(disagreeing_lengths());
    return 0;
  }
  try {
    if (client.on_begin)
      client.on_begin(client, r.chunked ? 0 : std::max<std::int64_t>(r.announced, 0));
  } catch (...) {
    r.failure = std::current_exception();
    return 0;
  }
  return size;
}

// libcurl hands the body on in pieces of at most CURL_MAX_WRITE_SIZE, so each is one block.
static_assert(CURL_MAX_WRITE_SIZE <= THttpClient::block_size);

std::size_t THttpClient::body_arrived(char* data, std::size_t, std::size_t size, void* self) {
  auto& client = *static_cast<THttpClient*>(self);
  const auto now = std::chrono::steady_clock::now();
  if (client.m_multi->turn_used_up(now)) {
    client.m_multi->resume_later(client.m_curl->easy);
    return CURL_WRITEFUNC_PAUSE;
  }
  TResponse& r = *client.m_response;
  client.m_last_arrival = now;
  // A page and a failure's body end at page_cap; a stream goes to its sink whole.
  const bool capped_body = !r.redirect() && !(r.success() && r.whole);
  const auto room = page_cap - std::min(page_cap, static_cast<std::size_t>(r.count));
  if (capped_body && size > room) {
    size = room;
    r.capped = true;
  }
  try {
    if (r.success())
      (*r.sink)(std::string_view(data, size));
    else if (!r.redirect())
      r.error_body.append(data, size);
    r.count += static_cast<std::int64_t>(size);
    if (client.on_work) client.on_work(client, r.count);
  } catch (...) {
    r.failure = std::current_exception();
    return 0;
  }
  // Returning less than size makes libcurl abort the transfer and close the connection.
  return client.m_cut || r.capped ? 0 : size;
}

void THttpClient::perform(const std::string& address, TResponse& response) {
  CURL* easy = m_curl->easy;
  const TPlace place = place_of(address);
  m_cut = false;
  m_status = 0;
  m_curl->error[0] = '\0';

  m_response = &response;

  // The twins this request needs; after it, on every way out, they leave and the cookies of
  // "Set-Cookie2" headers come in.
  struct TCookieRound {
    CURL* easy;
    const TPlace& place;
    const TResponse& response;
    std::vector<TCookie> twins;
    ~TCookieRound() {
      try {
        drop_cookie_twins(easy, twins);
        for (const std::string& header : response.set_cookie2)
          if (const auto line = set_cookie_line(header, place)) add_cookie(easy, *line);
      } catch (...) {
        // Out of memory: the request's own outcome matters more than these cookies.
      }
    }
  } cookie_round{easy, place, response, add_cookie_twins(easy, place)};

  curl_easy_setopt(easy, CURLOPT_URL, address.c_str());
  // The site's cookies go only where they belong, also after a redirect.
  if (!m_site_headers.empty()) apply_headers(address);
  curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, &THttpClient::header_arrived);
  curl_easy_setopt(easy, CURLOPT_HEADERDATA, this);
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &THttpClient::body_arrived);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, this);

  // The request is never begun once the job is ending.
  if (m_stop && m_stop->raised()) m_cut = true;
  TLocalWait wait;
  bool finished = false;
  bool stalled = false;
  CURLcode result = CURLE_OK;
  // Removing the handle early aborts the transfer and closes its connection; the response
  // object dies with this call, so nothing points at it after.
  struct TDetach {
    THttpClient& client;
    ~TDetach() {
      client.m_multi->remove(client.m_curl->easy);
      client.m_response = nullptr;
      client.m_stall_timer = nullptr;
      client.m_request_wait = nullptr;
    }
  } detach{*this};
  if (!m_cut)
    m_multi->add(easy, [&](CURLcode code) {
      result = code;
      finished = true;
      wait.quit();
    });
  std::optional<TStopSignal::TWatch> watch;
  if (m_stop)
    watch.emplace(*m_stop, [&] {
      m_cut = true;
      wait.quit();
    });
  // libcurl's own low-speed limit averages over several seconds; a stall is counted here from
  // the last byte that came, headers included, and only while this wait is the one being served:
  // a job run nested inside it holds the stack, and that time is not the server's.
  m_last_arrival = TClock::now();
  QTimer stall;
  stall.setSingleShot(true);
  QObject::connect(&stall, &QTimer::timeout, [&] {
    if (!m_stall_limit) return;
    const auto now = TClock::now();
    if (!wait.innermost()) m_last_arrival = now;
    const auto left = *m_stall_limit - (now - m_last_arrival);
    if (left <= TClock::duration::zero()) {
      stalled = true;
      wait.quit();
      return;
    }
    stall.start(std::chrono::ceil<std::chrono::milliseconds>(left));
  });
  if (m_stall_limit) stall.start(*m_stall_limit);
  m_stall_timer = &stall;
  m_request_wait = &wait;
  while (!finished && !stalled && !m_cut) wait.run();
  stall.stop();
  m_stall_timer = nullptr;
  m_request_wait = nullptr;

  if (response.failure) std::rethrow_exception(response.failure);
  if (stalled) throw silent_for(*m_stall_limit);
  if (m_cut) {
    // Our own disconnect: a normal end, except for a body sent in chunks.
    if (response.chunked && response.success()) throw TNotConnected();
    return;
  }
  // A page past its cap is used as far as it came, as one cut short.
  if (response.capped) return;
  long os_error = 0;
  curl_easy_getinfo(easy, CURLINFO_OS_ERRNO, &os_error);
  raise_failure_of({result, m_curl->error, os_error, response.head.head_done(), response.success(),
                    response.whole, response.chunked, response.announced, response.count,
                    place.host, m_proxy.server},
                   m_stop);
}

}  // namespace clipwell
