#pragma once
// The converter carried inside the program: written out for each job under a random hidden name
// in the save folder, run on the download, and deleted again.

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
  // The job is abandoned (the window closes, the program is told to end).
  virtual bool cancelled() const { return false; }
};

// One random character per mask digit, drawn uniformly from the pools the digit selects: 4 the
// digits, 2 the lower-case, 1 the upper-case letters, added up (7, 8 and 9 select all three).
std::string random_name(std::string_view mask);

// Writes the embedded resource of that type and name (letter case ignored) to a new file at
// path, owner-only and executable, never through an existing file or link, and gives a
// read-only descriptor of the file written (-1 where the system cannot give one). Fails with
// "Resource %s not found", or with the file layer's error; a partly written file is removed.
int extract_resource(std::string_view type, std::string_view name, const std::string& path);

// The converter written out for one job. What runs is the file behind the descriptor taken when
// it was written, so nothing put in its place in the save folder afterwards can run instead.
class TConverterFile {
 public:
  explicit TConverterFile(std::string path, int descriptor = -1)
      : m_path(std::move(path)), m_fd(descriptor) {}
  TConverterFile(TConverterFile&& other) noexcept;
  TConverterFile& operator=(TConverterFile&&) = delete;
  ~TConverterFile() { remove(); }

  const std::string& path() const { return m_path; }
  // What to start.
  std::string program() const;
  // Closes the descriptor and deletes the file; the outcome is not looked at.
  void remove();

 private:
  std::string m_path;
  int m_fd = -1;
};

// Writes the converter into the save folder: a dot (hidden), six random characters and
// "_qrtx.exe".
TConverterFile extract_converter(std::string_view save_folder);

// The converter's arguments for AVI (0), MPEG (1) and WMV (3); empty for the others. The
// container is named, as the output has a name without its extension while it is written.
std::vector<std::string> converter_arguments(int format_index, const std::string& input,
                                             const std::string& output);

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
};

// Starts the program with no console, standard input from the null device and its standard
// output discarded, keeping the descriptors inherited open for it; it dies with this process.
// Of its error output only the last line is kept. Waits for its end in slices of 500 ms, pumping
// window messages after each; ends it when cancelled() says so.
TRunResult run_and_wait(const std::string& program, const std::vector<std::string>& arguments,
                        const std::function<void()>& pump, const std::vector<int>& inherited = {},
                        const std::function<bool()>& cancelled = {});

// Converts (or, for FLV, moves) the download into a new file that replaces the target only when
// it is good, deletes the temporary files and returns the window to idle. When the conversion
// fails the download and any old target stay, and the failure, naming where the download was
// kept, leaves this function once the rest is done. A cancelled conversion keeps the download as
// well and ends quietly.
void make_output(TConverterFile converter, const std::string& input, const std::string& output,
                 int format_index, TConversionView& window);

}  // namespace clipwell
