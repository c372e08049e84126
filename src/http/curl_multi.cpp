#include "http/curl_multi.h"

#include <QObject>
#include <QSocketNotifier>
#include <QTimer>

#include "text/text.h"

namespace clipwell {

// The notifiers of one socket, one for each direction libcurl waits for, and its place in the
// list that owns it.
struct TCurlMulti::TSocket {
  std::unique_ptr<QSocketNotifier> read;
  std::unique_ptr<QSocketNotifier> write;
  std::list<TSocket>::iterator place;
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
      m_timer(std::make_unique<QTimer>()),
      // About a third of a screen's frame: the window's events wait no longer than this for a
      // turn.
      m_turn_share(std::chrono::milliseconds(4)) {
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
  curl_multi_cleanup(m_multi);
  for (TSocket& socket : m_sockets) {
    retire(socket.read);
    retire(socket.write);
  }
}

void TCurlMulti::add(CURL* easy, TTransfer& owner) {
  curl_easy_setopt(easy, CURLOPT_PRIVATE, static_cast<void*>(&owner));
  if (curl_multi_add_handle(m_multi, easy) != CURLM_OK)
    throw TFailure("The request could not be started");
}

// Removing the handle aborts the transfer and closes its connection; a handle that is not
// there is left as it is.
void TCurlMulti::remove(CURL* easy) { curl_multi_remove_handle(m_multi, easy); }

int TCurlMulti::socket_changed(CURL*, curl_socket_t s, int what, void* self, void* socket) {
  static_cast<TCurlMulti*>(self)->watch(s, what, static_cast<TSocket*>(socket));
  return 0;
}

void TCurlMulti::watch(curl_socket_t s, int what, TSocket* socket) {
  if (what == CURL_POLL_REMOVE) {
    if (socket) forget(*socket);
    return;
  }
  if (!socket) {
    socket = &m_sockets.emplace_back();
    socket->place = std::prev(m_sockets.end());
    curl_multi_assign(m_multi, s, socket);
  }
  const auto follow = [&](std::unique_ptr<QSocketNotifier>& notifier, QSocketNotifier::Type type,
                          bool wanted) {
    if (!wanted) return retire(notifier);
    if (!notifier) {
      notifier = std::make_unique<QSocketNotifier>(static_cast<qintptr>(s), type);
      const int events = type == QSocketNotifier::Read ? CURL_CSELECT_IN : CURL_CSELECT_OUT;
      QObject::connect(notifier.get(), &QSocketNotifier::activated, m_context.get(),
                       [this, s, events] { act(s, events); });
    }
    notifier->setEnabled(true);
  };
  follow(socket->read, QSocketNotifier::Read, what & CURL_POLL_IN);
  follow(socket->write, QSocketNotifier::Write, what & CURL_POLL_OUT);
}

// libcurl forgets the socket itself once it has said so.
void TCurlMulti::forget(TSocket& socket) {
  retire(socket.read);
  retire(socket.write);
  m_sockets.erase(socket.place);
}

int TCurlMulti::timer_changed(CURLM*, long timeout_ms, void* self) {
  auto& multi = *static_cast<TCurlMulti*>(self);
  if (timeout_ms < 0)
    multi.m_timer->stop();
  else
    multi.m_timer->start(static_cast<int>(timeout_ms));
  return 0;
}

bool TCurlMulti::turn_used_up(std::chrono::steady_clock::time_point now) {
  if (m_turn_blocks > 0 && now - m_turn_began >= m_turn_share) return true;
  ++m_turn_blocks;
  return false;
}

void TCurlMulti::resume(CURL* easy) {
  // Unpausing hands on the block held back at once, through the body callback.
  m_turn_began = std::chrono::steady_clock::now();
  m_turn_blocks = 0;
  m_acting = true;
  const CURLcode result = curl_easy_pause(easy, CURLPAUSE_CONT);
  m_acting = false;
  // A block the callback refused there (a page at its cap, a cut, a failure of the sink) ends
  // the transfer, yet libcurl 7.88 says so only to this call: it neither finishes the transfer
  // nor watches its socket again, so that nothing would ever end it.
  if (result != CURLE_OK) end_transfer(easy, result);
  hand_on_ended();
}

void TCurlMulti::end_transfer(CURL* easy, CURLcode result) {
  char* owner = nullptr;
  curl_easy_getinfo(easy, CURLINFO_PRIVATE, &owner);
  curl_multi_remove_handle(m_multi, easy);
  if (owner) static_cast<TTransfer*>(static_cast<void*>(owner))->finished(result);
}

void TCurlMulti::act(curl_socket_t s, int events) {
  // libcurl's calls never nest: its callbacks only take bytes in, they wait for nothing.
  if (m_acting) return;
  m_acting = true;
  m_turn_began = std::chrono::steady_clock::now();
  m_turn_blocks = 0;
  int running = 0;
  curl_multi_socket_action(m_multi, s, events, &running);
  m_acting = false;
  hand_on_ended();
}

void TCurlMulti::hand_on_ended() {
  int left = 0;
  while (CURLMsg* message = curl_multi_info_read(m_multi, &left)) {
    if (message->msg != CURLMSG_DONE) continue;
    // The owner may start another transfer on the same handle when told.
    end_transfer(message->easy_handle, message->data.result);
  }
}

}  // namespace clipwell
