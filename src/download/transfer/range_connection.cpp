#include "download/transfer/range_connection.h"

#include <curl/curl.h>

#include "http/http_range.h"
#include "http/outcome.h"

namespace clipwell {

namespace {

// A failure status ends a range as it ends any request: a server that wants fewer connections
// is left with fewer, and a trouble of its own (or a status beyond HTTP's) is a break.
TRangeConnection::TEnd end_of_status(long code) {
  switch (status_class(code)) {
    case TStatusClass::busy:
      return TRangeConnection::TEnd::busy;
    case TStatusClass::trouble:
    case TStatusClass::unknown:
      return TRangeConnection::TEnd::broken;
    case TStatusClass::success:
    case TStatusClass::refusal:
      break;
  }
  return TRangeConnection::TEnd::failed;
}

}  // namespace

TRangeConnection::TRangeConnection(THttpClient& client, std::string address,
                                   TStreamIdentity identity, TSink sink,
                                   std::function<void()> ended)
    : m_client(client),
      m_address(std::move(address)),
      m_identity(std::move(identity)),
      m_sink(std::move(sink)),
      m_ended(std::move(ended)) {}

TRangeConnection::~TRangeConnection() { cut(); }

void TRangeConnection::start(std::int64_t from, std::int64_t to) {
  cut();
  std::vector<std::string> lines{"Range: bytes=" + std::to_string(from) + "-" +
                                 std::to_string(to - 1)};
  if (const std::string validator = if_range_of(m_identity); !validator.empty())
    lines.push_back("If-Range: " + validator);
  if (m_plain) lines.push_back("Accept-Encoding: identity");
  m_from = m_position = from;
  m_to = to;
  m_accepted = m_cut_asked = false;
  m_verdict = TEnd::running;
  // A request of its own per range, so that each carries the cookies as they stand now; the
  // multi handle keeps the connection open for the next. The owner is told by a copy of its
  // handler, once the connection's own part of the end is done.
  m_request =
      m_client.request(m_address, lines,
                       {[this](TRequest& request) { return take_head(request); },
                        [this](TRequest&, std::string_view block) { return take_body(block); },
                        [this, ended = m_ended](TRequest& request) {
                          take_end(request);
                          ended();
                        },
                        {}},
                       TCookieUse::copied);
  m_request->set_stall_limit(m_stall_limit);
  m_request->start();
  m_began = m_request->began();
  m_end = TEnd::running;
}

void TRangeConnection::cut() {
  if (!running()) return;
  // Its request goes, and with it the end it would have reported.
  m_request.reset();
  m_end = TEnd::cut;
}

void TRangeConnection::take_end(const TRequest& request) {
  const CURLcode result = request.result();
  if (request.stalled())
    m_end = TEnd::stalled;
  else if (request.head_too_large())
    m_end = TEnd::failed;
  else if (m_verdict != TEnd::running)
    m_end = m_verdict;
  else if (m_cut_asked)
    m_end = TEnd::cut;
  else if (result == CURLE_OK && m_accepted && m_position == m_to)
    m_end = TEnd::whole;
  else if (result == CURLE_COULDNT_CONNECT && !m_accepted)
    m_end = TEnd::busy;
  else if (!m_accepted && result != CURLE_OK && !connection_broke(result))
    m_end = TEnd::failed;
  else
    m_end = TEnd::broken;
}

bool TRangeConnection::take_head(TRequest& request) {
  const long code = request.status();
  if (code == 206) return take_part(request);
  m_verdict = code == 200 ? TEnd::refused : end_of_status(code);
  return false;  // nothing of this answer is taken
}

bool TRangeConnection::take_part(TRequest& request) {
  const auto range = parse_content_range(request.header("Content-Range"));
  const TStreamIdentity answer{range ? range->total : -1, request.header("ETag"),
                               request.header("Last-Modified")};
  if (!request.content_codings().empty()) {
    // Encoded bytes are not the file's: the part is asked again, the plain way.
    m_verdict = m_plain ? TEnd::encoded : TEnd::broken;
    m_plain = true;
    return false;
  }
  if (range && range->first == m_from && range->last >= m_to - 1 &&
      same_file(m_identity, answer) == TSameFile::yes) {
    m_accepted = true;
    return true;
  }
  m_verdict = TEnd::refused;
  return false;
}

bool TRangeConnection::take_body(std::string_view block) {
  if (!m_accepted) return false;
  // Never more than the range asked, whatever the server sends.
  const std::size_t taken = static_cast<std::size_t>(
      std::min<std::int64_t>(static_cast<std::int64_t>(block.size()), m_to - m_position));
  try {
    const std::int64_t at = m_position;
    m_position += static_cast<std::int64_t>(taken);
    if (!m_sink(at, block.substr(0, taken))) m_cut_asked = true;
  } catch (...) {
    m_failure = std::current_exception();
    m_cut_asked = true;
  }
  return !m_cut_asked && taken == block.size();
}

}  // namespace clipwell
