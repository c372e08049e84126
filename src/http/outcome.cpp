#include "http/outcome.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>

#include "http/name_lookup.h"
#include "http/response_headers.h"

namespace clipwell {

TStatusClass status_class(long code) {
  if (is_success(code)) return TStatusClass::success;
  if (code == 429 || code == 503) return TStatusClass::busy;
  if (code == 408 || (code >= 500 && code < 600)) return TStatusClass::trouble;
  if (code >= 600) return TStatusClass::unknown;
  return TStatusClass::refusal;
}

bool retried_status(long code) {
  const TStatusClass kind = status_class(code);
  return kind == TStatusClass::busy || kind == TStatusClass::trouble;
}

bool connection_broke(CURLcode result) {
  return result == CURLE_PARTIAL_FILE || result == CURLE_RECV_ERROR || result == CURLE_GOT_NOTHING;
}

bool lengths_disagree(CURL* easy) {
  std::optional<std::string> first;
  curl_header* header = nullptr;
  for (std::size_t i = 0;
       curl_easy_header(easy, "Content-Length", i, CURLH_HEADER, -1, &header) == CURLHE_OK; ++i) {
    const std::string_view value = header->value;
    for (std::size_t start = 0; start <= value.size();) {
      const std::size_t comma = std::min(value.find(',', start), value.size());
      const std::string length = text_trim(value.substr(start, comma - start));
      if (!first) first = length;
      if (*first != length) return true;
      start = comma + 1;
    }
  }
  return false;
}

TFailure too_many_redirects() { return TFailure("Too many redirects"); }

TFailure disagreeing_lengths() { return TFailure("The server announced lengths that disagree"); }

TFailure head_too_large(std::size_t size) {
  return TFailure("Too large response headers: " + std::to_string(size) + " > " +
                  std::to_string(THeadLines::cap));
}

TBrokenConnection silent_for(std::chrono::seconds limit) {
  return TBrokenConnection("Nothing arrived for " + std::to_string(limit.count()) + " seconds");
}

namespace {

// The errors that a socket's connect, send and receive report.
constexpr int socket_errors[] = {
    ECONNRESET,  ECONNREFUSED, ECONNABORTED, EPIPE,        ETIMEDOUT,   ENETDOWN,
    ENETUNREACH, ENETRESET,    EHOSTDOWN,    EHOSTUNREACH, ENOTCONN,    ESHUTDOWN,
    ENOBUFS,     ENOMEM,       EIO,          EPROTO,       EINTR,       EINVAL,
    EBADF,       ENOTSOCK,     EFAULT,       EACCES,       EPERM,       EADDRNOTAVAIL,
    EADDRINUSE,  EAFNOSUPPORT, EMSGSIZE,     EOPNOTSUPP,   ENOPROTOOPT, EPROTONOSUPPORT,
    EALREADY,    EINPROGRESS,  EISCONN,      EDESTADDRREQ, ENONET,      ECOMM,
    EREMOTEIO,   EAGAIN,       ETOOMANYREFS, ENOSR,        EPROTOTYPE,  ESOCKTNOSUPPORT,
};

}  // namespace

int system_error_in(std::string_view text) {
  for (const std::string_view prefix : {"Recv failure: ", "Send failure: "}) {
    if (!text.starts_with(prefix)) continue;
    text.remove_prefix(prefix.size());
    for (const int number : socket_errors)
      if (text == std::strerror(number)) return number;
  }
  return 0;
}

std::string system_text(int number) { return std::string(std::strerror(number)) + "."; }

namespace {

// A body that closed before its end: a stream's is a break, a page is used as far as it came,
// and a failure's status decides its own outcome.
void raise_cut_body(const TFinishedRequest& request) {
  if (!request.success || !request.whole) return;
  const std::string count = std::to_string(request.count);
  if (request.announced > 0 && !request.chunked)
    throw TBrokenConnection("The connection closed after " + count + " of " +
                            std::to_string(request.announced) + " bytes");
  throw TBrokenConnection("The connection closed after " + count +
                          " bytes, before the end of the body");
}

// libcurl keeps the resolver's own code to itself; through a proxy only the proxy's name is
// looked up.
void raise_unresolved(const TFinishedRequest& request, TStopSignal* stop) {
  const std::string host = request.result == CURLE_COULDNT_RESOLVE_PROXY
                               ? proxy_host(request.proxy_server)
                               : request.host;
  if (auto failure = lookup_failure(host, stop)) throw *failure;
}

// A socket's own error, or else one of libcurl's own findings in what arrived.
void raise_socket_error(const TFinishedRequest& request) {
  long number = request.os_error;
  if (number == 0) number = system_error_in(request.error);
  if (number != 0)
    throw TSocketFailure(static_cast<int>(number), system_text(static_cast<int>(number)));
  // libcurl takes a trailer line of up to 4 KB and calls a longer one "Out of memory".
  if (request.error == "Out of memory in chunked-encoding")
    throw TFailure("The server sent a trailer line of 4 KB or more");
}

// libcurl calls a close after a status line, or in the middle of a head, a success (or a
// partial file, when a length came): no answer came all the same.
bool closed_early(CURLcode result) {
  return result == CURLE_OK || result == CURLE_PARTIAL_FILE || result == CURLE_GOT_NOTHING;
}

}  // namespace

void raise_failure_of(const TFinishedRequest& request, TStopSignal* stop) {
  if (!request.head_done && closed_early(request.result))
    throw TBrokenConnection("Connection Closed Gracefully.");
  switch (request.result) {
    case CURLE_OK:
      return;
    case CURLE_PARTIAL_FILE:
      return raise_cut_body(request);
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
      // Stopped meanwhile: as a request cut before any answer came.
      return raise_unresolved(request, stop);
    case CURLE_OUT_OF_MEMORY:
      // libcurl sends a request of up to 1 MiB, takes a header line of up to 100 KB, and calls
      // anything longer "Out of memory": the request's size is ours, the line the server's.
      if (!request.sent) throw TFailure("The request was too large to be sent");
      if (!request.head_done) throw TFailure("The server sent a header line of 100 KB or more");
      break;
    case CURLE_COULDNT_CONNECT:
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
      raise_socket_error(request);
      break;
    default:
      break;
  }
  throw TFailure(!request.error.empty() ? std::string(request.error)
                                        : curl_easy_strerror(request.result));
}

}  // namespace clipwell
