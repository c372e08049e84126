#pragma once
// libcurl's multi interface driven by Qt's event dispatcher: a socket notifier for each socket
// libcurl watches and one single-shot timer for its timeouts, so transfers advance whenever the
// thread's event loop runs (any loop: the application's, a local wait's, a dialog's), and the
// thread sleeps when nothing is due. Each finished transfer is handed to its owner. As libcurl's
// own multi-socket examples do, a handle finds its owner through CURLOPT_PRIVATE and a socket
// its notifiers through curl_multi_assign.

#include <curl/curl.h>

#include <chrono>
#include <list>
#include <memory>

class QObject;
class QSocketNotifier;
class QTimer;

namespace clipwell {

class TCurlMulti {
 public:
  // The owner of a transfer that rides the multi handle.
  class TTransfer {
   public:
    // libcurl ended the transfer with result; its handle has left the multi handle already.
    // Told outside libcurl's own calls; it may add and remove transfers.
    virtual void finished(CURLcode result) = 0;

   protected:
    ~TTransfer() = default;
  };

  TCurlMulti();
  // Every transfer has ended or been removed before.
  ~TCurlMulti();
  TCurlMulti(const TCurlMulti&) = delete;
  TCurlMulti& operator=(const TCurlMulti&) = delete;

  // Starts the transfer of easy, whose CURLOPT_PRIVATE names owner from now on; owner is told
  // when it is over, unless it is removed first. Fails with "The request could not be started".
  void add(CURL* easy, TTransfer& owner);
  // Ends the transfer of easy now, if it runs: its connection is closed and its owner is not
  // told. Never from inside one of libcurl's own callbacks.
  void remove(CURL* easy);
  // A turn of libcurl reads on for as long as a fast socket has bytes. A body callback asks this
  // before it takes a block: when the turn has had its share of the thread, it returns
  // CURL_WRITEFUNC_PAUSE and has the transfer go on (resume()) from the event loop, after the
  // window's events that came meanwhile. A turn always takes its first block, so that each one
  // gets on.
  bool turn_used_up(std::chrono::steady_clock::time_point now);
  // The share of the thread a turn has; zero: one block a turn.
  void set_turn_share(std::chrono::microseconds share) { m_turn_share = share; }
  // Goes on with the paused transfer of easy. From the event loop, never from libcurl's calls.
  // A block held back that the body callback refuses then ends the transfer, and its owner is
  // told.
  void resume(CURL* easy);
  // libcurl's calls are running now: its callbacks are being told.
  bool acting() const { return m_acting; }
  // What the multi handle's timers and the calls posted for its transfers belong to: they go
  // with it.
  QObject& context() { return *m_context; }

 private:
  struct TSocket;
  static int socket_changed(CURL* easy, curl_socket_t s, int what, void* self, void* socket);
  static int timer_changed(CURLM* multi, long timeout_ms, void* self);
  void watch(curl_socket_t s, int what, TSocket* socket);
  void forget(TSocket& socket);
  void act(curl_socket_t s, int events);
  void hand_on_ended();
  void end_transfer(CURL* easy, CURLcode result);

  CURLM* m_multi;
  std::unique_ptr<QObject> m_context;
  std::unique_ptr<QTimer> m_timer;
  // The sockets' notifiers live here; libcurl hands each socket's back with its events.
  std::list<TSocket> m_sockets;
  bool m_acting = false;
  std::chrono::microseconds m_turn_share;
  std::chrono::steady_clock::time_point m_turn_began{};
  int m_turn_blocks = 0;  // the blocks the turn took
};

}  // namespace clipwell
