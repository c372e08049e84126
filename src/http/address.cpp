#include "http/address.h"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <memory>

#include "text/text.h"

namespace clipwell {

namespace {

// libcurl's parsed form of an address, freed with it.
using TUrl = std::unique_ptr<CURLU, decltype(&curl_url_cleanup)>;

// The address parsed, or none when it does not parse.
TUrl parsed(const std::string& address) {
  TUrl url(curl_url(), curl_url_cleanup);
  if (url &&
      curl_url_set(url.get(), CURLUPART_URL, address.c_str(), CURLU_DEFAULT_SCHEME) != CURLUE_OK)
    url.reset();
  return url;
}

// One part of a parsed address; empty when it has none.
std::string part_of(CURLU* url, CURLUPart part) {
  char* text = nullptr;
  if (curl_url_get(url, part, &text, 0) != CURLUE_OK) return {};
  std::string value = text;
  curl_free(text);
  return value;
}

bool is_hex(char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; }

// A letter, a digit or "-._~": what never needs encoding.
bool unreserved(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) ||
         std::string_view("-._~").find(c) != std::string_view::npos;
}

void append_encoded(std::string& text, char c) {
  static constexpr char hex[] = "0123456789ABCDEF";
  const auto byte = static_cast<unsigned char>(c);
  text += '%';
  text += hex[byte >> 4];
  text += hex[byte & 15];
}

// A byte that an address may hold as it is: the unreserved and reserved characters of RFC 3986,
// and the '%' of a "%XX".
bool allowed_in_address(std::string_view text, std::size_t at) {
  const char c = text[at];
  if (c == '%') return at + 2 < text.size() && is_hex(text[at + 1]) && is_hex(text[at + 2]);
  return unreserved(c) || std::string_view(":/?#[]@!$&'()*+,;=").find(c) != std::string_view::npos;
}

// Where the part after the host begins: past "scheme://host" or "//host"; 0 for an address
// relative to another, which has no host.
std::size_t after_host(std::string_view address) {
  std::size_t host = std::string_view::npos;
  const std::size_t scheme = address.find("://");
  if (scheme != std::string_view::npos && scheme < address.find_first_of("/?#"))
    host = scheme + 3;
  else if (address.starts_with("//"))
    host = 2;
  if (host == std::string_view::npos) return 0;
  return std::min(address.find_first_of("/?#", host), address.size());
}

}  // namespace

// The request line cannot carry a blank, and libcurl refuses an address with one; other bytes an
// address may not hold it sends as they are, which servers may refuse. libcurl's own encoder
// (CURLU_URLENCODE) writes a blank in the query as "+", which servers need not read as a blank.
// The host is left to libcurl, which reads a name past ASCII as an international one.
std::string address_encoded(std::string_view address) {
  const std::size_t from = after_host(address);
  std::string encoded(address.substr(0, from));
  for (std::size_t at = from; at < address.size(); ++at) {
    if (allowed_in_address(address, at))
      encoded += address[at];
    else
      append_encoded(encoded, address[at]);
  }
  return encoded;
}

std::string strictly_encoded(std::string_view text) {
  std::string encoded;
  for (const char c : text) {
    if (unreserved(c))
      encoded += c;
    else
      append_encoded(encoded, c);
  }
  return encoded;
}

// The query of an address or a redirect target as it is written, blanks included: from the first
// "?", which it keeps, up to a "#"; none when there is no "?".
std::optional<std::string> written_query(std::string_view address) {
  const std::string_view before_fragment = address.substr(0, address.find('#'));
  const std::size_t mark = before_fragment.find('?');
  if (mark == std::string_view::npos) return std::nullopt;
  return std::string(before_fragment.substr(mark));
}

// Host names and cookie domains compare without regard to case, as libcurl compares them.
std::string lower_case(std::string_view s) {
  std::string lower(s);
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return lower;
}

TPlace place_of(const std::string& address) {
  const TUrl url = parsed(address);
  if (!url) return {};
  const std::string query = part_of(url.get(), CURLUPART_QUERY);
  return {lower_case(part_of(url.get(), CURLUPART_HOST)), part_of(url.get(), CURLUPART_PATH),
          query.empty() ? query : "?" + query};
}

// The redirect target, taken relative to the current address when it has no host. libcurl's
// own answer (CURLINFO_REDIRECT_URL) is not there when the body was cut, as Stop may do.
std::string resolve(const std::string& current, const std::string& location) {
  const TUrl url = parsed(current);
  std::string target;
  if (url && curl_url_set(url.get(), CURLUPART_URL, location.c_str(), 0) == CURLUE_OK)
    target = part_of(url.get(), CURLUPART_URL);
  if (target.empty()) throw TFailure("Invalid redirect target: " + location);
  return target;
}

}  // namespace clipwell
