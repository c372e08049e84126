#pragma once
// The jobs running in one window. A job started inside another's wait (Start while the converter
// runs) lies above it and ends first: each has its own control and outcome, Stop and the outcome
// go to the innermost, and a close abandons them all and waits until the last has returned.

#include <functional>
#include <vector>

#include "download/job_control.h"

namespace clipwell {

class TJobStack {
 public:
  // A job on the stack for as long as it runs: on top as it is made, gone as it is destroyed.
  class TRunning {
   public:
    explicit TRunning(TJobStack& stack);
    ~TRunning();
    TRunning(const TRunning&) = delete;
    TRunning& operator=(const TRunning&) = delete;

    TJobControl& control() { return m_control; }
    // How the job ended has been told.
    bool outcome_told() const { return m_outcome_told; }

   private:
    friend class TJobStack;
    TJobStack& m_stack;
    TJobControl m_control;
    bool m_outcome_told = false;
  };

  // ended runs each time a job has left the stack.
  explicit TJobStack(std::function<void()> ended = {}) : m_ended(std::move(ended)) {}
  TJobStack(const TJobStack&) = delete;
  TJobStack& operator=(const TJobStack&) = delete;

  bool empty() const { return m_jobs.empty(); }
  // The control of the innermost job, the one that Stop ends now; none when idle.
  TJobControl* innermost() { return m_jobs.empty() ? nullptr : &m_jobs.back()->m_control; }
  // The innermost job's outcome has been told: it is the one that ends now.
  void outcome_told();
  // A close while jobs run abandons each of them, and each one started before the last has
  // returned: true, and the close waits. With none running, false: the close goes ahead now.
  bool hold_close();
  // A close waited and the last job has returned: the close goes ahead now.
  bool close_due() const { return m_close_pending && m_jobs.empty(); }

 private:
  std::vector<TRunning*> m_jobs;
  bool m_close_pending = false;
  std::function<void()> m_ended;
};

}  // namespace clipwell
