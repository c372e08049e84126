#pragma once
// Why a host name has no address: libcurl says only that it could not resolve one, so the
// system's resolver is asked again for its own code and text.

#include <optional>
#include <string>

#include "event/stop_signal.h"
#include "http/failures.h"

namespace clipwell {

// The host of a proxy as typed into the proxy's server field ("proxy", "proxy:3128",
// "http://proxy:3128/", "[::1]"), as libcurl reads it; the text trimmed when it does not parse.
std::string proxy_host(const std::string& server);

// The socket failure for a host name that libcurl could not resolve: getaddrinfo's code and its
// text ("Socket Error # -3", "Temporary failure in name resolution."), or errno's for a failure
// of the system itself. A name that resolves by now failed for a while: EAI_AGAIN. The lookup
// runs on a thread of its own, as libcurl's does, while this thread's events go on being
// handled. None when stop (if any) is raised before the answer.
std::optional<TSocketFailure> lookup_failure(const std::string& host, TStopSignal* stop);

}  // namespace clipwell
