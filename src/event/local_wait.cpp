#include "event/local_wait.h"

#include <QEventLoop>

namespace clipwell {

namespace {

// The waits running on this thread, one inside the other.
thread_local int running_waits = 0;

}  // namespace

TLocalWait::TLocalWait() : m_loop(std::make_unique<QEventLoop>()) {}

TLocalWait::~TLocalWait() = default;

void TLocalWait::run() {
  if (!std::exchange(m_quit, false)) {
    m_depth = ++running_waits;
    m_loop->exec();
    --running_waits;
    m_depth = 0;
  }
  m_quit = false;
}

void TLocalWait::quit() {
  if (m_depth > 0)
    m_loop->quit();
  else
    m_quit = true;
}

bool TLocalWait::innermost() const { return m_depth == 0 || m_depth == running_waits; }

}  // namespace clipwell
