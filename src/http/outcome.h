#pragma once
// What the end of a request means, in one place for every request: the class of a status and
// which ones are worth another try, the failure that libcurl's result, a socket's error or an
// answer's head stands for, and the words the user reads about each.

#include <curl/curl.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "event/stop_signal.h"
#include "http/failures.h"

namespace clipwell {

// What a final status says of the server, for what follows it.
enum class TStatusClass {
  success,  // 200 to 299
  busy,     // 429, 503: it wants fewer connections, or to be asked later
  trouble,  // 408 and the other 5xx: a trouble of its own, which passes
  unknown,  // 600 and up: no class that HTTP names
  refusal,  // any other: the answer stands
};
TStatusClass status_class(long code);

inline bool is_success(long code) { return code >= 200 && code < 300; }
// A redirect that names where to go; a 304 is none.
inline bool is_redirect(long code, bool has_location) {
  return code >= 300 && code < 400 && code != 304 && has_location;
}
// A failure status that another try of a stream that has answered may overcome.
bool retried_status(long code);

// libcurl's result for a connection that was made and then broke, or closed early.
bool connection_broke(CURLcode result);

// Lengths that disagree, in more than one "Content-Length" or in one that lists several
// ("10, 20"), in the answer that the handle is receiving: which one is the body's cannot be
// known. A list of equal values is one length.
bool lengths_disagree(CURL* easy);

// The failures that the rules of a GET name, with the words the user reads.
TFailure too_many_redirects();
TFailure disagreeing_lengths();
TFailure head_too_large(std::size_t size);
TBrokenConnection silent_for(std::chrono::seconds limit);

// The socket's error number that libcurl wrote as text after "Recv failure: " or "Send failure:
// "; 0 when the text is another one of libcurl's own.
int system_error_in(std::string_view text);
// The system's text for an error number, as a sentence.
std::string system_text(int number);

// One request of a GET that libcurl ended by itself: neither stalled nor cut, nor stopped by a
// failure of its own events.
struct TFinishedRequest {
  CURLcode result = CURLE_OK;
  std::string_view error;  // libcurl's own text for it; empty when it wrote none
  long os_error = 0;       // the socket's error number; 0 when it kept none
  bool sent = false;       // the request went out whole
  bool head_done = false;  // the head of the final answer (status 200 or more) came whole
  bool success = false;    // the answer's status lies in 200 to 299
  bool whole = false;      // its body must come whole: a stream's, not a page's
  bool chunked = false;
  std::int64_t announced = -1;  // the length the answer announced; -1 when none
  std::int64_t count = 0;       // body bytes that came
  std::string host;             // the host of the address
  std::string proxy_server;     // as the settings name it; empty: a direct connection
};
// Raises the failure that the finished request stands for; returns when it ended as it should,
// or as far as a page may. A connection that closed before the head of an answer came whole
// brought no answer: "Connection Closed Gracefully.", as when nothing came at all. A name that did
// not resolve is asked of the system's resolver again for its own words, unless stop (if any) is
// raised meanwhile: then it ends as a request cut before any answer came.
void raise_failure_of(const TFinishedRequest& request, TStopSignal* stop);

}  // namespace clipwell
