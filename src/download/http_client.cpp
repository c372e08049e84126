#include "download/http_client.h"

#include <curl/curl.h>
#include <netdb.h>

#include <chrono>
#include <cstring>

namespace clipwell {

namespace {

using TClock = std::chrono::steady_clock;
constexpr auto wait_slice = std::chrono::milliseconds(100);
// Bytes taken from the socket at once: fewer turns of the loop than one block each.
constexpr long read_size = 128 * 1024;

// The query of an address, "?" included, up to a "#"; empty when it has none.
std::string query_of(const std::string& address) {
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> url(curl_url(), curl_url_cleanup);
  char* query = nullptr;
  if (!url || curl_url_set(url.get(), CURLUPART_URL, address.c_str(), 0) != CURLUE_OK ||
      curl_url_get(url.get(), CURLUPART_QUERY, &query, 0) != CURLUE_OK)
    return {};
  std::string text = std::string("?") + query;
  curl_free(query);
  return text;
}

// The redirect target, taken relative to the current address when it has no host. libcurl's
// own answer (CURLINFO_REDIRECT_URL) is not there when the body was cut, as Stop may do.
std::string resolve(const std::string& current, const std::string& location) {
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> url(curl_url(), curl_url_cleanup);
  char* joined = nullptr;
  if (!url || curl_url_set(url.get(), CURLUPART_URL, current.c_str(), 0) != CURLUE_OK ||
      curl_url_set(url.get(), CURLUPART_URL, location.c_str(), 0) != CURLUE_OK ||
      curl_url_get(url.get(), CURLUPART_URL, &joined, 0) != CURLUE_OK)
    throw TFailure("Invalid redirect target: " + location);
  std::string target = joined;
  curl_free(joined);
  return target;
}

// The value of the last header of that name in the response now arriving; empty when none.
std::string header_of(CURL* easy, const char* name) {
  curl_header* header = nullptr;
  if (curl_easy_header(easy, name, 0, CURLH_HEADER, -1, &header) != CURLHE_OK) return {};
  std::size_t count = header->amount;
  if (count > 1 && curl_easy_header(easy, name, count - 1, CURLH_HEADER, -1, &header) != CURLHE_OK)
    return {};
  return header->value;
}

// More than one "Content-Length" with different values: which one is the body's cannot be known.
bool lengths_disagree(CURL* easy) {
  curl_header* header = nullptr;
  if (curl_easy_header(easy, "Content-Length", 0, CURLH_HEADER, -1, &header) != CURLHE_OK)
    return false;
  const std::string first = header->value;
  for (std::size_t i = 1, count = header->amount; i < count; ++i)
    if (curl_easy_header(easy, "Content-Length", i, CURLH_HEADER, -1, &header) == CURLHE_OK &&
        first != header->value)
      return true;
  return false;
}

// The system's text for an error number, as a sentence.
std::string system_text(int number) { return std::string(std::strerror(number)) + "."; }

}  // namespace

struct THttpClient::TCurl {
  CURLM* multi = curl_multi_init();
  CURL* easy = curl_easy_init();
  curl_slist* headers = nullptr;
  char error[CURL_ERROR_SIZE] = {};

  TCurl() {
    if (!multi || !easy) throw TFailure("Out of memory");
  }
  ~TCurl() {
    curl_easy_cleanup(easy);
    curl_multi_cleanup(multi);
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
  std::string error_body;
  std::exception_ptr failure;

  bool redirect() const { return code >= 300 && code < 400 && code != 304 && !location.empty(); }
  bool success() const { return code >= 200 && code < 300; }
};

THttpClient::THttpClient() {
  static const bool initialised = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
  if (!initialised) throw TFailure("The network library could not be initialised");
  m_curl = std::make_unique<TCurl>();
  CURL* easy = m_curl->easy;
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, m_curl->error);
  curl_easy_setopt(easy, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(easy, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  curl_easy_setopt(easy, CURLOPT_BUFFERSIZE, static_cast<long>(read_size));
  // Redirects are followed by our own loop, so that every body raises its events.
  curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 0L);
  // An empty string enables the cookie engine without reading a file.
  curl_easy_setopt(easy, CURLOPT_COOKIEFILE, "");
  // Direct unless set_proxy says otherwise; the environment's proxy variables (http_proxy,
  // no_proxy and their kin) never apply.
  curl_easy_setopt(easy, CURLOPT_PROXY, "");
  curl_easy_setopt(easy, CURLOPT_NOPROXY, "");
  set_user_agent({});
}

THttpClient::~THttpClient() = default;

void THttpClient::set_proxy(const TProxy& proxy) {
  CURL* easy = m_curl->easy;
  curl_easy_setopt(easy, CURLOPT_PROXY, proxy.server.c_str());
  curl_easy_setopt(easy, CURLOPT_PROXYTYPE, static_cast<long>(CURLPROXY_HTTP));
  curl_easy_setopt(easy, CURLOPT_PROXYPORT, static_cast<long>(proxy.port));
  curl_easy_setopt(easy, CURLOPT_PROXYAUTH, static_cast<long>(CURLAUTH_BASIC));
  const bool credentials = !proxy.username.empty();
  curl_easy_setopt(easy, CURLOPT_PROXYUSERNAME, credentials ? proxy.username.c_str() : nullptr);
  curl_easy_setopt(easy, CURLOPT_PROXYPASSWORD, credentials ? proxy.password.c_str() : nullptr);
}

void THttpClient::set_user_agent(std::string user_agent) {
  m_user_agent = std::move(user_agent);
  // libcurl writes "Host" (and its cookie line) first; ours follow. The empty "Proxy-Connection"
  // keeps libcurl from adding that line through a proxy.
  curl_slist* list = nullptr;
  list = curl_slist_append(list, "Content-Type: text/html");
  list = curl_slist_append(list, "Accept: text/html, */*");
  if (!m_user_agent.empty())
    list = curl_slist_append(list, ("User-Agent: " + m_user_agent).c_str());
  list = curl_slist_append(list, "Proxy-Connection:");
  if (!list) throw TFailure("Out of memory");
  curl_easy_setopt(m_curl->easy, CURLOPT_HTTPHEADER, list);
  curl_slist_free_all(m_curl->headers);
  m_curl->headers = list;
}

std::string THttpClient::get(const std::string& address) {
  std::string body;
  fetch(address, [&body](std::string_view block) { body.append(block); }, false);
  return body;
}

void THttpClient::get(const std::string& address, const TSink& sink) { fetch(address, sink, true); }

void THttpClient::fetch(const std::string& address, const TSink& sink, bool whole) {
  std::string current = address;
  for (int request = 1;; ++request) {
    TResponse response;
    response.sink = &sink;
    response.whole = whole;
    perform(current, response);
    if (response.redirect()) {
      if (request == max_requests) {
        if (whole) throw TFailure("Too many redirects");
        return;
      }
      current = resolve(current, response.location);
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
  if (line.starts_with("HTTP/")) {
    // A new response begins (an interim one may have come before it).
    TResponse next;
    next.sink = r.sink;
    next.whole = r.whole;
    r = std::move(next);
    while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.remove_suffix(1);
    r.status_line = line;
    return size;
  }
  if (line != "\r\n" && line != "\n") return size;
  // The headers are in: libcurl has parsed what the body's reading needs.
  curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &r.code);
  if (r.code < 200) return size;
  r.location = header_of(easy, "Location");
  r.chunked = header_of(easy, "Transfer-Encoding").find("chunked") != std::string::npos;
  curl_off_t announced = -1;
  curl_easy_getinfo(easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &announced);
  r.announced = announced;
  if (r.whole && r.success() && !r.chunked && lengths_disagree(easy)) {
    r.failure = std::make_exception_ptr(TFailure("The server announced lengths that disagree"));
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
  TResponse& r = *client.m_response;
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
  return client.m_cut ? 0 : size;
}

void THttpClient::perform(const std::string& address, TResponse& response) {
  CURL* easy = m_curl->easy;
  CURLM* multi = m_curl->multi;
  m_cut = false;
  m_final_query = query_of(address);
  m_curl->error[0] = '\0';

  m_response = &response;

  curl_easy_setopt(easy, CURLOPT_URL, address.c_str());
  curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, &THttpClient::header_arrived);
  curl_easy_setopt(easy, CURLOPT_HEADERDATA, this);
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &THttpClient::body_arrived);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, this);

  if (curl_multi_add_handle(multi, easy) != CURLM_OK)
    throw TFailure("The request could not be started");
  // Removing the handle early aborts the transfer and closes its connection.
  struct TDetach {
    CURLM* multi;
    CURL* easy;
    ~TDetach() { curl_multi_remove_handle(multi, easy); }
  } detach{multi, easy};

  CURLcode result = CURLE_OK;
  auto last_wait = TClock::now();
  for (int running = 1; running;) {
    if (curl_multi_perform(multi, &running) != CURLM_OK) throw TFailure("The request failed");
    if (!running || response.failure || m_cut) break;
    curl_multi_poll(multi, nullptr, 0, static_cast<int>(wait_slice.count()), nullptr);
    if (on_wait && TClock::now() - last_wait >= wait_slice) {
      last_wait = TClock::now();
      on_wait(*this);
      if (m_cut) break;
    }
  }
  int left = 0;
  while (CURLMsg* message = curl_multi_info_read(multi, &left))
    if (message->msg == CURLMSG_DONE) result = message->data.result;

  if (response.failure) std::rethrow_exception(response.failure);
  if (m_cut) {
    // Our own disconnect: a normal end, except for a body sent in chunks.
    if (response.chunked && response.success()) throw TNotConnected();
    return;
  }
  switch (result) {
    case CURLE_OK:
      return;
    case CURLE_PARTIAL_FILE:
      // The status decides a failure's outcome; a page is used as far as it came.
      if (!response.success() || !response.whole) return;
      if (response.announced > 0 && !response.chunked)
        throw TFailure("The connection closed after " + std::to_string(response.count) + " of " +
                       std::to_string(response.announced) + " bytes");
      throw TFailure("The connection closed after " + std::to_string(response.count) +
                     " bytes, before the end of the body");
    case CURLE_GOT_NOTHING:
      throw TFailure("Connection Closed Gracefully.");
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
      throw TSocketFailure(EAI_NONAME, "Host not found.");
    case CURLE_COULDNT_CONNECT:
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR: {
      long number = 0;
      curl_easy_getinfo(easy, CURLINFO_OS_ERRNO, &number);
      if (number == 0) number = ECONNRESET;
      throw TSocketFailure(static_cast<int>(number), system_text(static_cast<int>(number)));
    }
    default: {
      std::string message = m_curl->error[0] ? m_curl->error : curl_easy_strerror(result);
      throw TFailure(message);
    }
  }
}

}  // namespace clipwell
