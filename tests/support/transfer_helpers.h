#pragma once
// What the transfer, segmented transfer and job tests share: bytes to serve, a progress view
// that records what it was shown, and a retry policy quick enough for a table of breaks.

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "download/progress.h"
#include "download/transfer/resumable_transfer.h"

namespace clipwell::test {

// A pattern that never repeats within a test's sizes; another seed gives another file.
inline std::string bytes_of(std::size_t size, int seed = 7) {
  std::string bytes(size, '\0');
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>(i * seed + i / 251);
  return bytes;
}

// What the size panel showed and the notes it was given; on_progress sees every display.
struct TTestView : TProgressView {
  std::vector<std::string> notes;
  std::string size_text;
  std::function<void(const std::string&)> on_progress;
  void show_progress(int, const std::string& text) override {
    size_text = text;
    if (on_progress) on_progress(text);
  }
  void show_note(const std::string& text) override {
    notes.push_back(text);
    size_text = text;
  }
};

// Two tries a millisecond apart and a one-second stall: the whole table of breaks in seconds.
inline const TResumePolicy quick_retries{
    2, {std::chrono::milliseconds(1)}, std::chrono::seconds(60), std::chrono::seconds(1)};

}  // namespace clipwell::test
