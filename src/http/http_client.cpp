#include "http/http_client.h"

#include <curl/curl.h>

#include <algorithm>
#include <vector>

#include "http/address.h"
#include "http/cookies.h"

namespace clipwell {

namespace {

// Bytes taken from the socket at once: fewer turns of the loop than one block each.
constexpr long read_size = 128 * 1024;

// libcurl before 8.8.0 decodes every "%XX" in the proxy's user name and password, though they
// are given apart (CURLOPT_PROXYUSERNAME, CURLOPT_PROXYPASSWORD): "rd%41" would reach the proxy
// as "rdA". There each byte but a letter, a digit and "-._~" goes encoded, which it decodes back
// to exactly what was typed; a later libcurl takes the text as it is.
std::string proxy_credential(const std::string& typed) {
  static const bool decoded = curl_version_info(CURLVERSION_NOW)->version_num < 0x080800;
  return decoded ? strictly_encoded(typed) : typed;
}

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
  // libcurl copies the strings.
  const bool credentials = !proxy.username.empty();
  const std::string username = credentials ? proxy_credential(proxy.username) : std::string();
  const std::string password = credentials ? proxy_credential(proxy.password) : std::string();
  curl_easy_setopt(easy, CURLOPT_PROXYUSERNAME, credentials ? username.c_str() : nullptr);
  curl_easy_setopt(easy, CURLOPT_PROXYPASSWORD, credentials ? password.c_str() : nullptr);
}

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

THttpClient::TLibrary::TLibrary() {
  static const bool initialised = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
  if (!initialised) throw TFailure("The network library could not be initialised");
}

THttpClient::THttpClient() = default;

THttpClient::~THttpClient() = default;

std::unique_ptr<TRequest> THttpClient::request(const std::string& address,
                                               const std::vector<std::string>& extra_headers,
                                               TRequest::THandlers handlers, TCookieUse cookies) {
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
  if (cookies == TCookieUse::shared) {
    m_cookies.attach(easy);
  } else {
    // The copy is the new handle's own, so what its request adds never reaches the session's.
    for (const TCookie& cookie : cookies_of(m_cookies.reader())) add_cookie(easy, cookie.line());
  }
  return std::make_unique<TRequest>(m_multi, std::move(handle), address, std::move(handlers));
}

void THttpClient::set_site_headers(std::vector<std::string> lines, const std::string& address) {
  m_site_headers = std::move(lines);
  m_site_origin = origin_of(address);
}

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

std::string THttpClient::get(const std::string& address, const TEvents& events) {
  std::string page;
  run_fetch(events, [&](TFetch& fetch) { page = fetch.page(address); });
  return page;
}

void THttpClient::get(const std::string& address, const TSink& sink, const TEvents& events) {
  run_fetch(events, [&](TFetch& fetch) { fetch.stream(address, sink); });
}

// What the fetch reached is kept also when it fails.
void THttpClient::run_fetch(const TEvents& events, const std::function<void(TFetch&)>& run) {
  TFetch fetch(*this, events);
  try {
    run(fetch);
  } catch (...) {
    keep_place_of(fetch);
    throw;
  }
  keep_place_of(fetch);
}

void THttpClient::keep_place_of(const TFetch& fetch) {
  m_final_query = fetch.final_query();
  m_last_address = fetch.last_address();
}

}  // namespace clipwell
