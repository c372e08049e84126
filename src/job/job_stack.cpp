/*
 * Enters each job in the stack for its lifetime, and makes a close abandon the running jobs and
 * later ones alike.
 */
#include "job/job_stack.h"

#include <algorithm>

namespace clipwell {

TJobStack::TRunning::TRunning(TJobStack& stack) : m_stack(stack) {
  m_stack.m_jobs.push_back(this);
  // A close that came first abandons this job too.
  if (m_stack.m_close_pending) m_control.abandon();
}

// The job is erased before m_ended runs, so close_due() can already be true inside that callback.
TJobStack::TRunning::~TRunning() {
  std::erase(m_stack.m_jobs, this);
  if (m_stack.m_ended) m_stack.m_ended();
}

void TJobStack::outcome_told() {
  if (!m_jobs.empty()) m_jobs.back()->m_outcome_told = true;
}

bool TJobStack::hold_close() {
  if (m_jobs.empty()) return false;
  m_close_pending = true;
  for (TRunning* job : m_jobs) job->m_control.abandon();
  return true;
}

}  // namespace clipwell
