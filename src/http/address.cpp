#include "http/address.h"

#include <curl/curl.h>

#include <algorithm>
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

}  // namespace

// The request line cannot carry a blank. libcurl refuses an address with one, and its own encoder
// (CURLU_URLENCODE) writes a blank in the query as "+", which servers need not read as a blank;
// so every blank becomes "%20" here, the one form that means a blank everywhere in an address.
std::string blanks_encoded(std::string_view address) {
  return text_replace_all(address, " ", "%20");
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
