#pragma once
// One run of a program in a local wait: its end, and the last line it wrote.

#include <cstddef>
#include <string>
#include <vector>

#include "event/stop_signal.h"
#include "process/child_run.h"

namespace clipwell {

struct TRunResult {
  bool started = false;
  int exit_code = -1;
  std::string error;  // why it did not start
  bool cancelled = false;
  std::string last_line;  // of its error output; empty when it wrote none
  std::string output;     // the first bytes of its error output, as many as were asked for
  // Cancelled, it did not end when it was killed, and was left to end on its own.
  bool left_running = false;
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
