#pragma once
// SIGTERM, SIGINT and SIGHUP (the session ends) close the window as its close button does: a
// running job is abandoned and removes its files before the program ends. A box that is open, or
// opens on the way out, is answered as its Escape key answers it, so none holds the end.

class QWidget;

namespace clipwell {

// Call once, after the window exists.
void close_on_termination_signals(QWidget& window);

}  // namespace clipwell
