#include "http/curl_multi.h"

#include <QObject>
#include <QSocketNotifier>
#include <QTimer>

#include "text/text.h"

namespace clipwell {

// The notifiers of one socket, one for each direction libcurl waits for.
struct TCurlMulti::TSocket {
  std::unique_ptr<QSocketNotifier> read;
  std::unique_ptr<QSocketNotifier> write;
};

namespace {

// A notifier that goes while its own signal is being sent must not be deleted there: it is
// switched off at once and deleted once the event loop has left it.
void retire(std::unique_ptr<QSocketNotifier>& notifier) {
  if (!notifier) return;
  notifier->setEnabled(false);
  notifier.release()->deleteLater();
}

}  // namespace

TCurlMulti::TCurlMulti()
    : m_multi(curl_multi_init()),
      m_context(std::make_unique<QObject>()),
      m_timer(std::make_unique<QTimer>()) {
  if (!m_multi) throw TFailure("Out of memory");
  m_timer->setSingleShot(true);
  QObject::connect(m_timer.get(), &QTimer::timeout, m_context.get(),
                   [this] { act(CURL_SOCKET_TIMEOUT, 0); });
  curl_multi_setopt(m_multi, CURLMOPT_SOCKETFUNCTION, &TCurlMulti::socket_changed);
  curl_multi_setopt(m_multi, CURLMOPT_SOCKETDATA, this);
  curl_multi_setopt(m_multi, CURLMOPT_TIMERFUNCTION, &TCurlMulti::timer_changed);
  curl_multi_setopt(m_multi, CURLMOPT_TIMERDATA, this);
}

TCurlMulti::~TCurlMulti() {
  for (auto& [easy, done] : m_owners) curl_multi_remove_handle(m_multi, easy);
  m_owners.clear();
  curl_multi_cleanup(m_multi);
  for (auto& [s, socket] : m_sockets) {
    retire(socket->read);
    retire(socket->write);
  }
}

void TCurlMulti::add(CURL* easy, TDone done) {
  if (curl_multi_add_handle(m_multi, easy) != CURLM_OK)
    throw TFailure("The request could not be started");
  m_owners[easy] = std::move(done);
}

void TCurlMulti::remove(CURL* easy) {
  if (m_owners.erase(easy) == 0) return;
  // Removing the handle aborts the transfer and closes its connection.
  curl_multi_remove_handle(m_multi, easy);
}

int TCurlMulti::socket_changed(CURL*, curl_socket_t s, int what, void* self, void*) {
  auto& multi = *static_cast<TCurlMulti*>(self);
  auto& socket = multi.m_sockets[s];
  if (!socket) socket = std::make_unique<TSocket>();
  const auto watch = [&](std::unique_ptr<QSocketNotifier>& notifier, QSocketNotifier::Type type,
                         bool wanted) {
    if (!wanted) return retire(notifier);
    if (!notifier) {
      notifier = std::make_unique<QSocketNotifier>(static_cast<qintptr>(s), type);
      const int events = type == QSocketNotifier::Read ? CURL_CSELECT_IN : CURL_CSELECT_OUT;
      QObject::connect(notifier.get(), &QSocketNotifier::activated, multi.m_context.get(),
                       [&multi, s, events] { multi.act(s, events); });
    }
    notifier->setEnabled(true);
  };
  const bool remove = what == CURL_POLL_REMOVE;
  watch(socket->read, QSocketNotifier::Read, !remove && (what & CURL_POLL_IN));
  watch(socket->write, QSocketNotifier::Write, !remove && (what & CURL_POLL_OUT));
  if (remove) multi.m_sockets.erase(s);
  return 0;
}

int TCurlMulti::timer_changed(CURLM*, long timeout_ms, void* self) {
  auto& multi = *static_cast<TCurlMulti*>(self);
  if (timeout_ms < 0)
    multi.m_timer->stop();
  else
    multi.m_timer->start(static_cast<int>(timeout_ms));
  return 0;
}

namespace {

// About a third of a screen's frame: the window's events wait no longer than this for a turn.
constexpr auto turn_share = std::chrono::milliseconds(4);

}  // namespace

bool TCurlMulti::turn_used_up(std::chrono::steady_clock::time_point now) const {
  return now - m_turn_began >= turn_share;
}

void TCurlMulti::resume_later(CURL* easy) {
  QTimer::singleShot(0, m_context.get(), [this, easy] {
    if (!m_owners.contains(easy)) return;
    // Unpausing hands on the block held back at once, through the body callback.
    m_turn_began = std::chrono::steady_clock::now();
    m_acting = true;
    curl_easy_pause(easy, CURLPAUSE_CONT);
    m_acting = false;
    hand_on_ended();
  });
}

void TCurlMulti::act(curl_socket_t s, int events) {
  // libcurl's calls never nest: its callbacks only take bytes in, they wait for nothing.
  if (m_acting) return;
  m_acting = true;
  m_turn_began = std::chrono::steady_clock::now();
  int running = 0;
  curl_multi_socket_action(m_multi, s, events, &running);
  m_acting = false;
  hand_on_ended();
}

void TCurlMulti::hand_on_ended() {
  int left = 0;
  while (CURLMsg* message = curl_multi_info_read(m_multi, &left)) {
    if (message->msg != CURLMSG_DONE) continue;
    CURL* easy = message->easy_handle;
    const CURLcode result = message->data.result;
    const auto owner = m_owners.find(easy);
    if (owner == m_owners.end()) continue;
    // The owner may start another transfer on the same handle from inside done.
    TDone done = std::move(owner->second);
    m_owners.erase(owner);
    curl_multi_remove_handle(m_multi, easy);
    done(result);
  }
}

}  // namespace clipwell
