#pragma once
// The common set-up of every HTTP client: redirects, proxy from the proxy inputs, user agent,
// and the job's stop signal, which cuts its requests.

#include <functional>
#include <memory>
#include <string>

#include "http/http_client.h"

namespace clipwell {

inline constexpr const char* user_agent = "Mozilla/4.0 (compatible; MSIE 6.0; Windows NT 5.1)";

// The proxy controls as they stand.
struct TProxyInputs {
  bool use = false;
  std::string server;
  std::string port;
  std::string username;
  std::string password;
};

// Fails with the conversion failure, before any connection, when the proxy is on and the port
// text is not an integer, also with no server named; with a server named, with "'%s' is not a
// valid port number" when it lies outside 1 to 65535. Blanks before and after the port are
// ignored. With no server named the connection is direct. When stop is raised, the client's request
// ends at once (none: nothing stops it).
std::unique_ptr<THttpClient> make_session(const TProxyInputs& proxy, TStopSignal* stop);

}  // namespace clipwell
