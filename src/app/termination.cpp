#include "app/termination.h"

#include <sys/socket.h>
#include <unistd.h>

#include <QAbstractButton>
#include <QApplication>
#include <QDialog>
#include <QEvent>
#include <QMessageBox>
#include <QPointer>
#include <QSocketNotifier>
#include <QWidget>
#include <csignal>

namespace clipwell {

namespace {

// A signal handler may do next to nothing; it writes a byte that the event loop then reads.
int signal_pipe[2] = {-1, -1};

void on_signal(int) {
  const char byte = 1;
  [[maybe_unused]] const ssize_t written = ::write(signal_pipe[0], &byte, 1);
}

// Answers a box as its Escape key does: No to a question, so that nothing is replaced or thrown
// away that the user did not agree to; a message box or a dialog is simply closed.
void dismiss(QDialog* dialog) {
  if (auto* box = qobject_cast<QMessageBox*>(dialog); box && box->escapeButton()) {
    box->escapeButton()->click();
    return;
  }
  dialog->reject();
}

// Once a signal has come, no box waits for an answer: those open are answered, and one that a
// job opens on its way out is answered as it shows.
class TBoxDismisser : public QObject {
 public:
  using QObject::QObject;

  void dismiss_open_boxes() {
    for (QWidget* widget : QApplication::topLevelWidgets())
      if (auto* dialog = qobject_cast<QDialog*>(widget); dialog && dialog->isVisible())
        dismiss(dialog);
  }

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override {
    if (event->type() == QEvent::Show)
      if (auto* dialog = qobject_cast<QDialog*>(watched); dialog && dialog->isWindow())
        // After the box's own showing, once its exec has begun.
        QMetaObject::invokeMethod(
            dialog,
            [box = QPointer(dialog)] {
              if (box && box->isVisible()) dismiss(box);
            },
            Qt::QueuedConnection);
    return false;
  }
};

}  // namespace

void close_on_termination_signals(QWidget& window) {
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, signal_pipe) != 0) return;
  auto* notifier = new QSocketNotifier(signal_pipe[1], QSocketNotifier::Read, &window);
  auto* dismisser = new TBoxDismisser(&window);
  QObject::connect(notifier, &QSocketNotifier::activated, &window, [&window, dismisser] {
    char byte;
    [[maybe_unused]] const ssize_t got = ::read(signal_pipe[1], &byte, 1);
    // A box holds the handler that opened it, a job perhaps, until it is answered: answered
    // first, the handler goes on as soon as this returns, and meets the close.
    qApp->installEventFilter(dismisser);
    dismisser->dismiss_open_boxes();
    window.close();
  });
  struct sigaction action {};
  action.sa_handler = on_signal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  for (const int number : {SIGTERM, SIGINT, SIGHUP}) ::sigaction(number, &action, nullptr);
}

}  // namespace clipwell
