#pragma once
// Catching the failure an action must end with, so a test can state what it says.

#include <functional>
#include <stdexcept>
#include <string>

#include "text/text.h"

namespace clipwell::test {

// The failure of that type the action ended with; a logic_error when it ended otherwise.
template <typename TFailureType>
TFailureType failure_of(const std::function<void()>& action) {
  try {
    action();
  } catch (const TFailureType& failure) {
    return failure;
  }
  throw std::logic_error("no failure of the expected type");
}

// The message of the failure the action ended with, or "<no failure>".
inline std::string failure_message(const std::function<void()>& action) {
  try {
    action();
  } catch (const TFailure& failure) {
    return failure.what();
  }
  return "<no failure>";
}

}  // namespace clipwell::test
