#include "http/cookies.h"

#include <arpa/inet.h>

#include <algorithm>

#include "text/text.h"

namespace clipwell {

namespace {

std::optional<TCookie> cookie_of(std::string_view line) {
  constexpr std::string_view http_only = "#HttpOnly_";
  TCookie cookie;
  if (line.starts_with(http_only)) {
    cookie.http_only = http_only;
    line.remove_prefix(http_only.size());
  }
  std::string_view fields[6];
  for (std::string_view& field : fields) {
    const std::size_t tab = line.find('\t');
    if (tab == std::string_view::npos) return std::nullopt;
    field = line.substr(0, tab);
    line.remove_prefix(tab + 1);
  }
  if (fields[0].starts_with('.')) fields[0].remove_prefix(1);
  cookie.domain = lower_case(fields[0]);
  cookie.tailmatch = fields[1] == "TRUE";
  cookie.path = fields[2];
  cookie.name = fields[5];
  cookie.rest = std::string(fields[3]) + '\t' + std::string(fields[4]) + '\t' +
                std::string(fields[5]) + '\t' + std::string(line);
  return cookie;
}

bool is_ip_address(const std::string& host) {
  in_addr ignored;
  return host.find(':') != std::string::npos || ::inet_pton(AF_INET, host.c_str(), &ignored) == 1;
}

// The host lies under the domain, both in lower case: the domain is a suffix of the host that
// begins after a dot. Never a bare substring, which would take in foreign hosts whose names
// merely contain the domain.
bool is_subdomain(std::string_view host, std::string_view domain) {
  return host.size() > domain.size() && host.ends_with(domain) &&
         host[host.size() - domain.size() - 1] == '.';
}

// The cookie path begins the request's path where libcurl's segment rule does not match it.
bool is_path_prefix_only(std::string_view cookie_path, std::string_view path) {
  return !cookie_path.empty() && cookie_path.back() != '/' && path.size() > cookie_path.size() &&
         path.starts_with(cookie_path) && path[cookie_path.size()] != '/';
}

}  // namespace

TCookieStore::TCookieStore() : m_share(curl_share_init()), m_reader(curl_easy_init()) {
  if (!m_share || !m_reader) {
    curl_easy_cleanup(m_reader);
    curl_share_cleanup(m_share);
    throw TFailure("Out of memory");
  }
  curl_share_setopt(m_share, CURLSHOPT_SHARE, CURL_LOCK_DATA_COOKIE);
  // One handle kept its TLS sessions for every request; the handles of a session share them.
  curl_share_setopt(m_share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
  attach(m_reader);
}

TCookieStore::~TCookieStore() {
  curl_easy_cleanup(m_reader);
  curl_share_cleanup(m_share);
}

void TCookieStore::attach(CURL* easy) const { curl_easy_setopt(easy, CURLOPT_SHARE, m_share); }

std::vector<TCookie> cookies_of(CURL* easy) {
  curl_slist* list = nullptr;
  std::vector<TCookie> cookies;
  if (curl_easy_getinfo(easy, CURLINFO_COOKIELIST, &list) != CURLE_OK) return cookies;
  for (const curl_slist* at = list; at; at = at->next)
    if (auto cookie = cookie_of(at->data)) cookies.push_back(std::move(*cookie));
  curl_slist_free_all(list);
  return cookies;
}

void add_cookie(CURL* easy, const std::string& line) {
  curl_easy_setopt(easy, CURLOPT_COOKIELIST, line.c_str());
}

// Adds the twins that the request to place needs and returns them.
std::vector<TCookie> add_cookie_twins(CURL* easy, const TPlace& place) {
  std::vector<TCookie> twins;
  if (place.host.empty()) return twins;
  const std::vector<TCookie> cookies = cookies_of(easy);
  for (const TCookie& cookie : cookies) {
    TCookie twin = cookie;
    if (!cookie.tailmatch && !is_ip_address(cookie.domain) &&
        is_subdomain(place.host, cookie.domain))
      twin.tailmatch = true;
    if (is_path_prefix_only(cookie.path, place.path)) twin.path = place.path;
    if (twin == cookie) continue;
    const auto taken = [&twin](const TCookie& other) { return other.same_place(twin); };
    // A cookie the servers set in that place comes first.
    if (std::any_of(cookies.begin(), cookies.end(), taken) ||
        std::any_of(twins.begin(), twins.end(), taken))
      continue;
    add_cookie(easy, twin.line());
    twins.push_back(std::move(twin));
  }
  return twins;
}

// libcurl has no call that removes one cookie: the engine is emptied and filled again without
// the twins, in the order it listed them.
void drop_cookie_twins(CURL* easy, const std::vector<TCookie>& twins) {
  if (twins.empty()) return;
  const std::vector<TCookie> cookies = cookies_of(easy);
  const auto is_twin = [&twins](const TCookie& cookie) {
    return std::find(twins.begin(), twins.end(), cookie) != twins.end();
  };
  if (std::none_of(cookies.begin(), cookies.end(), is_twin)) return;
  curl_easy_setopt(easy, CURLOPT_COOKIELIST, "ALL");
  for (const TCookie& cookie : cookies)
    if (!is_twin(cookie)) add_cookie(easy, cookie.line());
}

// libcurl reads "Set-Cookie" headers only; a "Set-Cookie2" header goes to its engine as a
// "Set-Cookie" line. Fed that way the engine knows neither the host nor the path that set it,
// takes any domain and skips the public-suffix check it makes on "Set-Cookie" domains, so the
// line names both: the domain is the host (its subdomains share the cookie, as above); a domain
// attribute that the host does not lie in drops the cookie, and a wider one is narrowed to the
// host, since nothing here could tell a site's own domain from a suffix that many sites share;
// the path, unless the header names one, is the request's folder, as libcurl's default is.
std::optional<std::string> set_cookie_line(std::string_view header, const TPlace& place) {
  if (place.host.empty()) return std::nullopt;
  std::string line = "Set-Cookie:";
  bool has_path = false;
  bool first = true;
  while (!header.empty()) {
    const std::size_t end = std::min(header.find(';'), header.size());
    const std::string part = text_trim(header.substr(0, end));
    header.remove_prefix(std::min(end + 1, header.size()));
    if (part.empty()) continue;
    const std::size_t equals = part.find('=');
    const std::string name = lower_case(text_trim(part.substr(0, equals)));
    if (!first && name == "domain") {
      std::string domain =
          equals == std::string::npos ? "" : lower_case(text_trim(part.substr(equals + 1)));
      if (domain.starts_with('.')) domain.erase(0, 1);
      if (domain != place.host && !is_subdomain(place.host, domain)) return std::nullopt;
      continue;
    }
    if (!first && name == "path") has_path = true;
    line += (first ? " " : "; ") + part;
    first = false;
  }
  line += "; domain=" + place.host;
  if (!has_path) line += "; path=" + place.path.substr(0, place.path.rfind('/') + 1);
  return line;
}

}  // namespace clipwell
