/*
 * Shows exceptions that escape a handler in a modal box, then reactivates the window it opened
 * over.
 */
#include "app/error_box.h"

#include <QApplication>
#include <QMessageBox>
#include <exception>

namespace clipwell {

std::string error_box_text(const std::string& message) {
  // Compared unsigned, so a last byte above 127 counts as above "." even where plain char is
  // signed.
  if (!message.empty() && static_cast<unsigned char>(message.back()) > '.') return message + ".";
  return message;
}

void show_error_box(const std::string& message) {
  QMessageBox box(QMessageBox::Critical, QString::fromUtf8(application_title),
                  QString::fromLocal8Bit(error_box_text(message)), QMessageBox::Ok,
                  QApplication::activeWindow());
  box.exec();
  hand_back_focus(box.parentWidget());
}

void hand_back_focus(QWidget* window) {
  // The window is null when none of the application's was active as the box opened.
  if (window && window->isVisible()) window->activateWindow();
}

void guard(const std::function<void()>& handler) {
  try {
    handler();
  } catch (const std::exception& failure) {
    show_error_box(failure.what());
  } catch (...) {
    show_error_box("Unknown failure");
  }
}

}  // namespace clipwell
