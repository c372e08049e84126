#pragma once
// Addresses as requests and redirects use them, parsed by libcurl's URL API.

#include <optional>
#include <string>
#include <string_view>

namespace clipwell {

// What a request is addressed to: the host in lower case, the path, and the query with its "?"
// (up to a "#"); all empty when the address does not parse.
struct TPlace {
  std::string host;
  std::string path;
  std::string query;
};

TPlace place_of(const std::string& address);

// The address as browsers send it: after the host, every byte that an address may not hold (a
// blank, a control character, '"', '<', '>', '\\', '^', '`', '{', '|', '}', a '%' that starts no
// "%XX", any byte past ASCII) as "%XX"; valid "%XX" and the reserved characters stay as they are.
// A blank becomes "%20", the one form that means a blank everywhere in an address.
std::string address_encoded(std::string_view address);

// Every byte but a letter, a digit and "-._~" as "%XX": text that decodes back to itself.
std::string strictly_encoded(std::string_view text);

// The query of an address or a redirect target as it is written, blanks included: from the first
// "?", which it keeps, up to a "#"; none when there is no "?".
std::optional<std::string> written_query(std::string_view address);

// Host names and cookie domains compare without regard to case.
std::string lower_case(std::string_view s);

// The redirect target, taken relative to the current address when it has no host; fails with
// "Invalid redirect target: ..." when it cannot be read.
std::string resolve(const std::string& current, const std::string& location);

}  // namespace clipwell
