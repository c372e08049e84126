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

// Every blank as "%20", the one form that means a blank everywhere in an address.
std::string blanks_encoded(std::string_view address);

// The query of an address or a redirect target as it is written, blanks included: from the first
// "?", which it keeps, up to a "#"; none when there is no "?".
std::optional<std::string> written_query(std::string_view address);

// Host names and cookie domains compare without regard to case.
std::string lower_case(std::string_view s);

// The redirect target, taken relative to the current address when it has no host; fails with
// "Invalid redirect target: ..." when it cannot be read.
std::string resolve(const std::string& current, const std::string& location);

}  // namespace clipwell
