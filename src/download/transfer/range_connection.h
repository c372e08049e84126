#pragma once
// One extra connection of a transfer fetched in parts: GETs of one range at a time ("Range:
// bytes=A-B" with If-Range), each a request of the session's with a copy of its cookies, riding
// its multi handle, so that the thread's event loop drives it with the rest. Each answer is
// checked to be exactly the range asked, of the same file, before a byte of it is handed on.

#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "download/resume_record.h"
#include "http/http_client.h"
#include "http/request.h"

namespace clipwell {

class TRangeConnection {
 public:
  enum class TEnd {
    running,  // still fetching
    whole,    // the range asked came whole
    cut,      // cut by its owner (cut())
    broken,   // the connection broke after an answer: worth another try
    stalled,  // nothing came for the stall limit: worth another try at once
    busy,     // 429, 503 or a refused connection: the server wants fewer connections
    refused,  // a 200 or a part that is not the one asked: the server does no ranges for us
    encoded,  // the part came encoded although the plain bytes were asked for
    failed,   // any other answer
  };
  // Takes bytes at their offset in the file; returns false to cut the connection after them.
  using TSink = std::function<bool(std::int64_t offset, std::string_view bytes)>;

  // ended is told when a request is over by itself (not by cut()), from the event loop, once
  // nothing of the connection's own runs any more: the owner may let it go there.
  TRangeConnection(THttpClient& client, std::string address, TStreamIdentity identity, TSink sink,
                   std::function<void()> ended);
  ~TRangeConnection();
  TRangeConnection(const TRangeConnection&) = delete;
  TRangeConnection& operator=(const TRangeConnection&) = delete;

  // A request that receives nothing for this long ends stalled; none: no limit. For the requests
  // started from now on.
  void set_stall_limit(std::optional<std::chrono::seconds> limit) { m_stall_limit = limit; }
  // Asks for the bytes from `from` up to, not including, `to`.
  void start(std::int64_t from, std::int64_t to);
  // Ends the request now; the connection is closed.
  void cut();
  TEnd end() const { return m_end; }
  bool running() const { return m_end == TEnd::running; }
  // The next byte the running or last request would deliver.
  std::int64_t position() const { return m_position; }
  // Bytes the last request delivered.
  std::int64_t delivered() const { return m_position - m_from; }
  // When the running or last request began.
  std::chrono::steady_clock::time_point began() const { return m_began; }
  // The running or last request's answer has begun: its head came and was taken.
  bool answered() const { return m_accepted; }
  // When the last byte (or the request's start) came.
  std::chrono::steady_clock::time_point last_arrival() const {
    return m_request ? m_request->last_arrival() : m_began;
  }
  // A failure of the sink (a full disk), to be raised by the owner.
  std::exception_ptr failure() const { return m_failure; }

 private:
  bool take_head(TRequest& request);
  bool take_part(TRequest& request);
  bool take_body(std::string_view block);
  void take_end(const TRequest& request);

  THttpClient& m_client;
  std::string m_address;
  TStreamIdentity m_identity;
  TSink m_sink;
  std::function<void()> m_ended;
  std::optional<std::chrono::seconds> m_stall_limit;
  std::unique_ptr<TRequest> m_request;  // the running or the last one; none once cut
  std::int64_t m_from = 0;
  std::int64_t m_to = 0;
  std::int64_t m_position = 0;
  bool m_accepted = false;
  bool m_cut_asked = false;
  // The server sent a range encoded (gzip and the like) although nothing asked for it: from then
  // on every range says that only the plain bytes will do, and one encoded all the same ends
  // TEnd::encoded.
  bool m_plain = false;
  TEnd m_verdict = TEnd::running;  // what the answer's headers decided
  TEnd m_end = TEnd::whole;
  std::chrono::steady_clock::time_point m_began{};
  std::exception_ptr m_failure;
};

}  // namespace clipwell
