#include "http/request.h"

#include <QTimer>

namespace clipwell {

// libcurl hands the body on in pieces of at most CURL_MAX_WRITE_SIZE, so each is one block.
static_assert(CURL_MAX_WRITE_SIZE <= TRequest::block_size);

TRequest::TRequest(TCurlMulti& multi, TEasyHandle handle, const std::string& address,
                   THandlers handlers)
    : m_multi(multi),
      m_handle(std::move(handle)),
      m_place(place_of(address)),
      m_handlers(std::move(handlers)),
      m_self(std::make_shared<TRequest*>(this)),
      m_stall_clock(std::make_unique<QTimer>()) {
  CURL* easy = m_handle.get();
  curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, m_error);
  curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, &TRequest::header_arrived);
  curl_easy_setopt(easy, CURLOPT_HEADERDATA, this);
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &TRequest::body_arrived);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, this);
  m_stall_clock->setSingleShot(true);
  QObject::connect(m_stall_clock.get(), &QTimer::timeout, [this] { watch_silence(); });
}

TRequest::~TRequest() {
  if (running()) m_multi.remove(easy());
  close_cookie_round();
}

void TRequest::start() {
  // The twins this request needs; when it is over they leave, and the cookies of its
  // "Set-Cookie2" headers come in.
  m_twins = add_cookie_twins(easy(), m_place);
  m_cookie_round = true;
  m_multi.add(easy(), *this);
  m_state = TState::running;
  // libcurl's own low-speed limit averages over several seconds; a stall is counted here from
  // the last sign of life, and only while the time is the server's.
  m_began = m_last_arrival = TClock::now();
  if (m_stall_limit) m_stall_clock->start(*m_stall_limit);
}

void TRequest::cut() {
  if (!running()) return;
  m_cut = true;
  // libcurl takes no handle away from inside its own calls; a body block that comes meanwhile
  // ends the transfer at once.
  if (!m_multi.acting()) return end_now();
  QTimer::singleShot(0, &m_multi.context(), [self = std::weak_ptr(m_self)] {
    const auto request = self.lock();
    if (request && (*request)->running()) (*request)->end_now();
  });
}

void TRequest::set_stall_limit(std::optional<std::chrono::seconds> limit) {
  m_stall_limit = limit;
  if (!running()) return;
  m_last_arrival = TClock::now();
  if (limit)
    m_stall_clock->start(*limit);
  else
    m_stall_clock->stop();
}

std::string TRequest::header(const char* name) const { return header_of(easy(), name); }

std::string TRequest::content_codings() const { return clipwell::content_codings(easy()); }

std::int64_t TRequest::announced() const {
  curl_off_t length = -1;
  curl_easy_getinfo(easy(), CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
  return length;
}

bool TRequest::sent() const {
  long size = 0;
  curl_easy_getinfo(easy(), CURLINFO_REQUEST_SIZE, &size);
  return size > 0;
}

long TRequest::os_error() const {
  long number = 0;
  curl_easy_getinfo(easy(), CURLINFO_OS_ERRNO, &number);
  return number;
}

void TRequest::finished(CURLcode result) {
  m_result = result;
  m_state = TState::over;
  m_stall_clock->stop();
  report_later();
}

void TRequest::watch_silence() {
  if (!m_stall_limit || !running()) return;
  const auto now = TClock::now();
  if (m_handlers.served && !m_handlers.served()) m_last_arrival = now;
  const auto left = *m_stall_limit - (now - m_last_arrival);
  if (left <= TClock::duration::zero()) {
    m_stalled = true;
    end_now();
    return;
  }
  m_stall_clock->start(std::chrono::ceil<std::chrono::milliseconds>(left));
}

// Removing the handle aborts the transfer and closes its connection.
void TRequest::end_now() {
  m_multi.remove(easy());
  m_state = TState::over;
  m_stall_clock->stop();
  report_later();
}

void TRequest::report_later() {
  QTimer::singleShot(0, &m_multi.context(), [self = std::weak_ptr(m_self)] {
    if (const auto request = self.lock()) report(**request);
  });
}

// Nothing of the request is used once its owner has been told: the owner may let it go there.
void TRequest::report(TRequest& request) {
  request.close_cookie_round();
  const auto ended = request.m_handlers.ended;
  if (ended) ended(request);
}

void TRequest::resume_later() {
  QTimer::singleShot(0, &m_multi.context(), [self = std::weak_ptr(m_self)] {
    const auto request = self.lock();
    if (request && (*request)->running()) (*request)->m_multi.resume((*request)->easy());
  });
}

void TRequest::close_cookie_round() {
  if (!std::exchange(m_cookie_round, false)) return;
  try {
    drop_cookie_twins(easy(), m_twins);
    for (const std::string& header : m_set_cookie2)
      if (const auto line = set_cookie_line(header, m_place)) add_cookie(easy(), *line);
  } catch (...) {
    // Out of memory: the request's own outcome matters more than these cookies.
  }
}

template <typename TCall>
bool TRequest::guarded(const TCall& call) {
  try {
    return call();
  } catch (...) {
    m_failure = std::current_exception();
    return false;
  }
}

std::size_t TRequest::header_arrived(char* data, std::size_t, std::size_t size, void* self) {
  return static_cast<TRequest*>(self)->take_head_line(std::string_view(data, size)) ? size : 0;
}

bool TRequest::take_head_line(std::string_view line) {
  const THeadLines::TLine kind = m_head.take(line);
  if (THeadLines::alive(kind)) m_last_arrival = TClock::now();
  switch (kind) {
    case THeadLines::TLine::status:
      // A new answer begins (an interim one may have come before it).
      while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.remove_suffix(1);
      m_status_line = line;
      m_status = 0;
      m_body_wanted = false;
      m_set_cookie2.clear();
      return true;
    case THeadLines::TLine::too_large:
      m_head_too_large = true;
      return false;
    case THeadLines::TLine::end:
      return head_ended();
    case THeadLines::TLine::header:
    case THeadLines::TLine::trailer:
      break;
  }
  return true;
}

// The headers are in: libcurl has parsed what the body's reading needs.
bool TRequest::head_ended() {
  curl_easy_getinfo(easy(), CURLINFO_RESPONSE_CODE, &m_status);
  if (m_status < 200) return true;
  curl_header* cookie2 = nullptr;
  for (std::size_t i = 0;
       curl_easy_header(easy(), "Set-Cookie2", i, CURLH_HEADER, -1, &cookie2) == CURLHE_OK; ++i)
    m_set_cookie2.emplace_back(cookie2->value);
  m_body_wanted = !m_handlers.head || guarded([this] { return m_handlers.head(*this); });
  return m_body_wanted;
}

std::size_t TRequest::body_arrived(char* data, std::size_t, std::size_t size, void* self) {
  return static_cast<TRequest*>(self)->take_body(std::string_view(data, size));
}

// Returning less than the block makes libcurl abort the transfer and close the connection.
std::size_t TRequest::take_body(std::string_view block) {
  if (!m_body_wanted) return 0;
  const auto now = TClock::now();
  if (m_multi.turn_used_up(now)) {
    resume_later();
    return CURL_WRITEFUNC_PAUSE;
  }
  m_last_arrival = now;
  const bool go_on = !m_handlers.body || guarded([&] { return m_handlers.body(*this, block); });
  return go_on && !m_cut ? block.size() : 0;
}

}  // namespace clipwell
