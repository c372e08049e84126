#pragma once
// The converter carried inside the program: written out for each job under a random name in
// the save folder, run on the download, and deleted again.

#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace clipwell {

// What the conversion needs of the window: a turn of the message loop while the converter runs,
// and the idle state once the job's files are settled.
class TConversionView {
 public:
  virtual ~TConversionView() = default;
  virtual void pump() = 0;
  virtual void enable_all() = 0;
  // The converter starts (true) or has ended (false): the window may show that it is busy.
  virtual void converting(bool running) { (void)running; }
};

// One random character per mask digit, drawn uniformly from the pools the digit selects: 4 the
// digits, 2 the lower-case, 1 the upper-case letters, added up (7, 8 and 9 select all three).
std::string random_name(std::string_view mask);

// Writes the embedded resource of that type and name (letter case ignored) to a new file at
// path, owner-only and executable, never through an existing file or link. Fails with
// "Resource %s not found", or with the file layer's error; a partly written file is removed.
void extract_resource(std::string_view type, std::string_view name, const std::string& path);

// Writes the converter into the save folder and gives its path: six random characters and
// "_qrtx.exe".
std::string extract_converter(std::string_view save_folder);

// The converter's arguments for AVI (0), MPEG (1) and WMV (3); empty for the others.
std::vector<std::string> converter_arguments(int format_index, const std::string& input,
                                             const std::string& output);

struct TRunResult {
  bool started = false;
  int exit_code = -1;
  std::string error;  // why it did not start
};

// Starts the program with no console, standard input from the null device and its output
// discarded; waits for its end in slices of 500 ms, pumping window messages after each.
TRunResult run_and_wait(const std::string& program, const std::vector<std::string>& arguments,
                        const std::function<void()>& pump);

// Converts (or, for FLV, copies) the download into the target, deletes the temporary files and
// returns the window to idle. When the conversion fails the download is kept and the failure,
// naming where it was kept, leaves this function once the rest is done.
void make_output(const std::string& converter, const std::string& input, const std::string& output,
                 int format_index, TConversionView& window);

}  // namespace clipwell
