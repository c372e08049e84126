#include "event/local_wait.h"

#include <QEventLoop>
#include <QThread>

namespace clipwell {

namespace {

// The event loops running on this thread, one inside the other: the waits, and every modal box
// or dialog and any other loop that runs inside one.
int running_loops() { return QThread::currentThread()->loopLevel(); }

}  // namespace

TLocalWait::TLocalWait() : m_loop(std::make_unique<QEventLoop>()) {}

TLocalWait::~TLocalWait() = default;

void TLocalWait::run() {
  if (!std::exchange(m_quit, false)) {
    m_level = running_loops() + 1;
    m_loop->exec();
    m_level = 0;
  }
  m_quit = false;
}

void TLocalWait::quit() {
  if (m_level > 0)
    m_loop->quit();
  else
    m_quit = true;
}

bool TLocalWait::innermost() const { return m_level == 0 || running_loops() == m_level; }

}  // namespace clipwell
