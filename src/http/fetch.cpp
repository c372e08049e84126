#include "http/fetch.h"

#include <algorithm>

#include "http/address.h"
#include "http/http_client.h"
#include "http/outcome.h"

namespace clipwell {

TFetch::TFetch(THttpClient& session, TEvents events)
    : m_session(session), m_events(std::move(events)), m_stop(session.stop()) {}

TFetch::~TFetch() = default;

void TFetch::set_stall_limit(std::optional<std::chrono::seconds> limit) {
  m_stall_limit = limit;
  if (busy()) m_request->set_stall_limit(limit);
}

std::string TFetch::page(const std::string& address) {
  std::string body;
  const TSink sink = [&body](std::string_view block) { body.append(block); };
  run(address, sink, false);
  return body;
}

void TFetch::stream(const std::string& address, const TSink& sink) { run(address, sink, true); }

void TFetch::disconnect() {
  if (m_request) m_request->disconnect();
}

void TFetch::cut_now() {
  if (busy()) m_request->cut();
}

TRequest::TClock::time_point TFetch::last_arrival() const {
  return m_request ? m_request->last_arrival() : TRequest::TClock::time_point{};
}

TFetch::TResponse TFetch::answer_for(const TSink* sink, bool whole) {
  TResponse response;
  response.sink = sink;
  response.whole = whole;
  return response;
}

bool TFetch::success() const { return is_success(status()); }

bool TFetch::redirect() const { return is_redirect(status(), !m_response.location.empty()); }

void TFetch::run(const std::string& address, const TSink& sink, bool whole) {
  std::string current = address_encoded(address);
  // The final query is the query as the caller or the server wrote it, blanks and all; only the
  // request line carries them, and whatever else an address may not hold, encoded.
  std::string query = written_query(address).value_or("");
  for (int request = 1;; ++request) {
    m_final_query = query;
    m_last_address = current;
    m_response = answer_for(&sink, whole);
    perform(current);
    if (redirect()) {
      if (request == max_requests) {
        if (whole) throw too_many_redirects();
        return;
      }
      current = resolve(current, address_encoded(m_response.location));
      if (const auto written = written_query(m_response.location))
        query = *written;
      else if (place_of(current).query.empty())
        query.clear();
      // Otherwise the target kept the current query (a location of a fragment alone).
      continue;
    }
    // A request cut before any response arrived ends like a cut transfer: normally.
    if (status() == 0 || success()) return;
    throw TProtocolFailure(m_request->status_line(), static_cast<int>(status()),
                           std::move(m_response.error_body));
  }
}

void TFetch::perform(const std::string& address) {
  // The last request goes before the next one is made: one handle at a time.
  m_request.reset();
  m_request = m_session.request(address, m_extra_headers, handlers(), TCookieUse::shared);
  // The request is never begun once the job is ending.
  if (m_stop && m_stop->raised()) return;
  m_request->set_stall_limit(m_stall_limit);
  m_request_over = false;
  m_request->start();
  std::optional<TStopSignal::TWatch> watch;
  if (m_stop) watch.emplace(*m_stop, [this] { m_request->cut(); });
  while (!m_request_over) m_wait.run();
  raise_outcome();
}

TRequest::THandlers TFetch::handlers() {
  return {
      [this](TRequest& request) { return take_head(request); },
      [this](TRequest& request, std::string_view block) { return take_body(request, block); },
      [this](TRequest&) {
        m_request_over = true;
        m_wait.quit();
      },
      // A job run nested inside this fetch's wait holds the stack: that time is not the
      // server's.
      [this] { return m_wait.innermost(); },
  };
}

// The status sends the body: a success's to the sink, a redirect's nowhere, a failure's into
// the error body.
bool TFetch::take_head(TRequest& request) {
  m_response = answer_for(m_response.sink, m_response.whole);
  m_response.location = request.header("Location");
  m_response.chunked = request.header("Transfer-Encoding").find("chunked") != std::string::npos;
  m_response.announced = request.announced();
  if (m_response.whole && success() && !m_response.chunked && lengths_disagree(request.easy()))
    throw disagreeing_lengths();
  if (m_events.begin)
    m_events.begin(request,
                   m_response.chunked ? 0 : std::max<std::int64_t>(m_response.announced, 0));
  return true;
}

bool TFetch::take_body(TRequest& request, std::string_view block) {
  TResponse& r = m_response;
  // A page and a failure's body end at page_cap; a stream goes to its sink whole.
  const bool capped_body = !redirect() && !(success() && r.whole);
  const auto room = page_cap - std::min(page_cap, static_cast<std::size_t>(r.count));
  if (capped_body && block.size() > room) {
    block = block.substr(0, room);
    r.capped = true;
  }
  if (success())
    (*r.sink)(block);
  else if (!redirect())
    r.error_body.append(block);
  r.count += static_cast<std::int64_t>(block.size());
  if (m_events.work) m_events.work(request, r.count);
  return !r.capped;
}

void TFetch::raise_outcome() const {
  const TRequest& request = *m_request;
  if (request.head_too_large()) throw head_too_large(request.head_size());
  if (request.failure()) std::rethrow_exception(request.failure());
  if (request.stalled()) throw silent_for(*request.stall_limit());
  if (request.was_cut()) {
    // Our own disconnect: a normal end, except for a body sent in chunks.
    if (m_response.chunked && success()) throw TNotConnected();
    return;
  }
  // A page past its cap is used as far as it came, as one cut short.
  if (m_response.capped) return;
  // An interim answer (1xx) is no answer.
  const bool answered = request.head_done() && request.status() >= 200;
  raise_failure_of({request.result(), request.error(), request.os_error(), request.sent(), answered,
                    success(), m_response.whole, m_response.chunked, m_response.announced,
                    m_response.count, request.place().host, m_session.proxy().server},
                   m_stop);
}

}  // namespace clipwell
