#pragma once
// The application's default error handler: every event handler runs through guard(), and a
// failure that escapes it is shown in the standard error box while the message loop goes on.

#include <functional>
#include <string>

class QWidget;

namespace clipwell {

inline constexpr const char* application_title = "clipwell - YouTube Downloader";

// The message with a full stop appended when its last character's code is above that of ".".
std::string error_box_text(const std::string& message);

void show_error_box(const std::string& message);

// Once a box or dialog has closed, its window takes the keyboard focus back, where its focused
// control had it: a desktop's window manager would do so, yet not every desktop has one.
void hand_back_focus(QWidget* window);

// Runs handler; any failure that escapes it goes to the standard error box.
void guard(const std::function<void()>& handler);

}  // namespace clipwell
