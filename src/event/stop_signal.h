#pragma once
// A flag that something waiting must end, and the waits it wakes at once when it is raised.

#include <algorithm>
#include <functional>
#include <list>

namespace clipwell {

class TStopSignal {
 public:
  TStopSignal() = default;
  TStopSignal(const TStopSignal&) = delete;
  TStopSignal& operator=(const TStopSignal&) = delete;

  bool raised() const { return m_raised; }
  // Sets the flag and tells every watcher, newest first; raising twice tells them once.
  void raise() {
    if (m_raised) return;
    m_raised = true;
    // A watcher may end its own watch, or another's, while it is told.
    const std::list<std::function<void()>*> told(m_watchers.rbegin(), m_watchers.rend());
    for (std::function<void()>* watcher : told)
      if (std::find(m_watchers.begin(), m_watchers.end(), watcher) != m_watchers.end())
        (*watcher)();
  }
  void clear() { m_raised = false; }

  // Tells woken when the signal is raised, for as long as the watch lives.
  class TWatch {
   public:
    TWatch(TStopSignal& signal, std::function<void()> woken)
        : m_signal(signal), m_woken(std::move(woken)) {
      m_signal.m_watchers.push_back(&m_woken);
    }
    ~TWatch() { m_signal.m_watchers.remove(&m_woken); }
    TWatch(const TWatch&) = delete;
    TWatch& operator=(const TWatch&) = delete;

   private:
    TStopSignal& m_signal;
    std::function<void()> m_woken;
  };

 private:
  bool m_raised = false;
  std::list<std::function<void()>*> m_watchers;
};

}  // namespace clipwell
