#pragma once
// What one job is told from outside while it runs: Stop, or that it is abandoned because the
// window closes or the program is told to end. Each job has its own, so a job run nested inside
// another's wait never touches the other's.

#include "event/stop_signal.h"

namespace clipwell {

class TJobControl {
 public:
  // Stop: the transfer ends and what arrived is converted.
  void stop() {
    m_stop_clicked = true;
    m_ending.raise();
  }
  // The window closes or the program ends: everything ends, the converter too.
  void abandon() {
    m_abandoned = true;
    m_abandon.raise();
    m_ending.raise();
  }
  bool stop_clicked() const { return m_stop_clicked; }
  bool abandoned() const { return m_abandoned; }
  // Whatever the job is doing now should end.
  bool ending() const { return m_ending.raised(); }
  // Raised by both: what a wait of the transfer watches.
  TStopSignal& ending_signal() { return m_ending; }
  // Raised only when abandoned: what the conversion watches.
  TStopSignal& abandon_signal() { return m_abandon; }

 private:
  bool m_stop_clicked = false;
  bool m_abandoned = false;
  TStopSignal m_ending;
  TStopSignal m_abandon;
};

}  // namespace clipwell
