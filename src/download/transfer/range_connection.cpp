#include "download/transfer/range_connection.h"

#include <curl/curl.h>

#include "http/http_range.h"
#include "http/outcome.h"
#include "http/response_headers.h"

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
  // A handle of its own per request, so that each carries the cookies as they stand now; the
  // multi handle keeps the connection open for the next.
  m_easy = m_client.new_handle_like_mine(m_address, lines);
  CURL* easy = m_easy.get();
  curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, &TRangeConnection::header_arrived);
  curl_easy_setopt(easy, CURLOPT_HEADERDATA, this);
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &TRangeConnection::body_arrived);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, this);
  m_from = m_position = from;
  m_to = to;
  m_accepted = m_cut_asked = false;
  m_head = {};
  m_verdict = TEnd::running;
  m_began = m_last_arrival = std::chrono::steady_clock::now();
  m_client.multi().add(easy, [this](CURLcode result) { take_end(result); });
  m_end = TEnd::running;
}

void TRangeConnection::cut() {
  if (!running()) return;
  m_client.multi().remove(m_easy.get());
  m_end = TEnd::cut;
}

void TRangeConnection::take_end(CURLcode result) {
  if (m_verdict != TEnd::running)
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
  m_ended();
}

std::size_t TRangeConnection::header_arrived(char* data, std::size_t, std::size_t size,
                                             void* self) {
  auto& c = *static_cast<TRangeConnection*>(self);
  CURL* easy = c.m_easy.get();
  const THeadLines::TLine kind = c.m_head.take(std::string_view(data, size));
  if (THeadLines::alive(kind)) c.m_last_arrival = std::chrono::steady_clock::now();
  if (kind == THeadLines::TLine::too_large) {
    c.m_verdict = TEnd::failed;
    return 0;
  }
  if (kind != THeadLines::TLine::end) return size;
  long code = 0;
  curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &code);
  if (code < 200) return size;  // an interim answer; the real one follows
  if (code == 206) {
    const auto range = parse_content_range(header_of(easy, "Content-Range"));
    const TStreamIdentity answer{range ? range->total : -1, header_of(easy, "ETag"),
                                 header_of(easy, "Last-Modified")};
    if (!content_codings(easy).empty()) {
      // Encoded bytes are not the file's: the part is asked again, the plain way.
      c.m_plain = true;
      c.m_verdict = TEnd::broken;
      return 0;
    }
    if (range && range->first == c.m_from && range->last >= c.m_to - 1 &&
        same_file(c.m_identity, answer) == TSameFile::yes) {
      c.m_accepted = true;
      return size;
    }
    c.m_verdict = TEnd::refused;
  } else {
    c.m_verdict = code == 200 ? TEnd::refused : end_of_status(code);
  }
  return 0;  // nothing of this answer is taken
}

std::size_t TRangeConnection::body_arrived(char* data, std::size_t, std::size_t size, void* self) {
  auto& c = *static_cast<TRangeConnection*>(self);
  if (!c.m_accepted) return 0;
  const auto now = std::chrono::steady_clock::now();
  if (c.m_client.multi().turn_used_up(now)) {
    c.m_client.multi().resume_later(c.m_easy.get());
    return CURL_WRITEFUNC_PAUSE;
  }
  c.m_last_arrival = now;
  // Never more than the range asked, whatever the server sends.
  const std::size_t taken = static_cast<std::size_t>(
      std::min<std::int64_t>(static_cast<std::int64_t>(size), c.m_to - c.m_position));
  try {
    const std::int64_t at = c.m_position;
    c.m_position += static_cast<std::int64_t>(taken);
    if (!c.m_sink(at, std::string_view(data, taken))) c.m_cut_asked = true;
  } catch (...) {
    c.m_failure = std::current_exception();
    c.m_cut_asked = true;
  }
  return c.m_cut_asked || taken < size ? 0 : size;
}

}  // namespace clipwell
