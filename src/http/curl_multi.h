#pragma once
// libcurl's multi interface driven by Qt's event dispatcher: a socket notifier for each socket
// libcurl watches and one single-shot timer for its timeouts, so transfers advance whenever the
// thread's event loop runs (any loop: the application's, a local wait's, a dialog's), and the
// thread sleeps when nothing is due. Each finished transfer is handed to its owner.

#include <curl/curl.h>

#include <chrono>
#include <functional>
#include <memory>
#include <unordered_map>

class QObject;
class QSocketNotifier;
class QTimer;

namespace clipwell {

class TCurlMulti {
 public:
  // Told the libcurl result when the transfer is over. It may add and remove transfers.
  using TDone = std::function<void(CURLcode result)>;

  TCurlMulti();
  ~TCurlMulti();
  TCurlMulti(const TCurlMulti&) = delete;
  TCurlMulti& operator=(const TCurlMulti&) = delete;

  // Starts the transfer of easy; done is told when it is over, unless it is removed first.
  // Fails with "The request could not be started".
  void add(CURL* easy, TDone done);
  // Ends the transfer of easy now, if it runs: its connection is closed and done is not told.
  // Never from inside one of libcurl's own callbacks.
  void remove(CURL* easy);
  // A turn of libcurl reads on for as long as a fast socket has bytes. A body callback asks this
  // before it takes a block: when the turn has had its share of the thread, it returns
  // CURL_WRITEFUNC_PAUSE and the transfer goes on from the event loop, after the window's events
  // that came meanwhile.
  bool turn_used_up(std::chrono::steady_clock::time_point now) const;
  // Goes on with the paused transfer of easy from the event loop.
  void resume_later(CURL* easy);

 private:
  struct TSocket;
  static int socket_changed(CURL* easy, curl_socket_t s, int what, void* self, void* socket);
  static int timer_changed(CURLM* multi, long timeout_ms, void* self);
  void act(curl_socket_t s, int events);
  void hand_on_ended();

  CURLM* m_multi;
  std::unique_ptr<QObject> m_context;
  std::unique_ptr<QTimer> m_timer;
  std::unordered_map<curl_socket_t, std::unique_ptr<TSocket>> m_sockets;
  std::unordered_map<CURL*, TDone> m_owners;
  bool m_acting = false;
  std::chrono::steady_clock::time_point m_turn_began{};
};

}  // namespace clipwell
