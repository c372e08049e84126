#pragma once
// A wait inside an event handler, as a modal dialog waits: a local event loop that sleeps until
// a socket, a timer, a process or a window event wakes it, and ends when quit() is called. The
// window's events go on being handled meanwhile, so handlers may run nested inside it.

#include <memory>

class QEventLoop;

namespace clipwell {

class TLocalWait {
 public:
  TLocalWait();
  ~TLocalWait();
  TLocalWait(const TLocalWait&) = delete;
  TLocalWait& operator=(const TLocalWait&) = delete;

  // Handles events until quit() is called; at once when it was called since the last run.
  void run();
  // Ends the running run(), or the next one before it begins.
  void quit();
  // No other event loop runs nested inside this one's run() now, neither another wait nor a
  // modal box: it is the one being served.
  bool innermost() const;

 private:
  std::unique_ptr<QEventLoop> m_loop;
  bool m_quit = false;
  int m_level = 0;  // while it runs: the thread's loop level inside it (Qt's, boxes included)
};

}  // namespace clipwell
