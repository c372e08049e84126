#pragma once
// One run of a program in a local wait: its end, and the last line it wrote.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "event/stop_signal.h"

namespace clipwell {

// The last line a program writes to its error output, taken in as it arrives. Lines end at a
// line feed or a carriage return (progress lines); blank lines do not count. Only the line being
// written and the last whole one are kept, each cut at a bound, so that a program that writes
// without end takes no more memory.
class TLastLine {
 public:
  static constexpr std::size_t max_length = 300;
  void add(std::string_view bytes);
  // The last line that is not blank, the line still being written included; trimmed, without
  // control characters, at most max_length bytes.
  std::string line() const;

 private:
  std::string m_current;
  std::string m_last;
};

struct TRunResult {
  bool started = false;
  int exit_code = -1;
  std::string error;  // why it did not start
  bool cancelled = false;
  std::string last_line;  // of its error output; empty when it wrote none
  std::string output;     // the first bytes of its error output, as many as were asked for
};

// Starts the program with no console, standard input from the null device and its standard
// output discarded, keeping the descriptors inherited open for it; it dies with this process.
// Of its error output only the last line is kept. Waits for its end in a local event loop, which
// sleeps until the program writes or ends or a window event comes; ends it at once when cancel is
// raised. Up to keep_output bytes of the error output are kept whole as well.
TRunResult run_and_wait(const std::string& program, const std::vector<std::string>& arguments,
                        const std::vector<int>& inherited = {}, TStopSignal* cancel = nullptr,
                        std::size_t keep_output = 0);

}  // namespace clipwell
