#pragma once
// What the benchmarks share: fresh processes timed and their medians, bodies written and checked
// byte for byte, a scratch folder for the fetched files, nginx holding each connection back, the
// figures printed, and the download job's transfer stage as the user runs it.

#include <sys/types.h>

#include <QApplication>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "app/main_unit.h"
#include "download/job_control.h"
#include "download/progress.h"
#include "download/transfer/resumable_transfer.h"
#include "http/http_client.h"

namespace clipwell::bench {

// Stops the benchmark through main, so that nginx and the temporary folders go with it.
struct TBenchError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

struct TRun {
  double seconds;
  long peak_kib;
};

// This process's environment without any proxy variable, and no_proxy=*: every tool goes
// straight to the loopback server.
std::vector<std::string> clean_environment();

// What becomes of a run's standard output: a tool's progress lines would bury the figures.
enum class TOutput { kept, discarded };

// Runs a program found on PATH, without a shell, in the clean environment; the time is the wall
// time around the process. A run that does not exit with 0 fails.
TRun run(const std::vector<std::string>& command, TOutput output = TOutput::kept);

// The middle run by time: one slow or lucky run does not make the figure.
TRun median(std::vector<TRun> runs);

void check_size(const std::string& file, std::int64_t size, const char* who);

// A body without repeats, so that a part written at the wrong offset or twice shows; on disk
// before the first run.
void write_body(const std::filesystem::path& file, std::int64_t size);

// The fetched file against the served one, size and every byte.
void check_same(const std::string& file, const std::filesystem::path& served, const char* who);

// The program is on PATH and may be run.
bool installed(const char* program);

// A folder of its own for the fetched files, gone with the benchmark.
class TScratch {
 public:
  TScratch();
  ~TScratch();
  TScratch(const TScratch&) = delete;
  TScratch& operator=(const TScratch&) = delete;
  // Each run writes a fresh file: truncating the last run's file would wait for its write-back.
  std::string fresh_file();

 private:
  std::filesystem::path m_folder;
  int m_runs = 0;
};

// nginx's private prefix in the temporary folder, named after this process; it goes with the
// benchmark, however that ends.
struct TNginxPrefix {
  TNginxPrefix();
  ~TNginxPrefix();
  TNginxPrefix(const TNginxPrefix&) = delete;
  TNginxPrefix& operator=(const TNginxPrefix&) = delete;
  std::filesystem::path folder;
};

// nginx in the foreground, one process, everything under prefix; serves prefix/www, holding
// each connection to rate (limit_rate's syntax, "4m"), and the same files at full speed under
// /free/. Pages are text/html and .mp4 files video/mp4, as sites name them.
class TNginx {
 public:
  TNginx(const std::filesystem::path& prefix, const std::string& rate);
  ~TNginx();
  TNginx(const TNginx&) = delete;
  TNginx& operator=(const TNginx&) = delete;
  int port() const { return m_port; }

 private:
  void stop();
  pid_t m_pid = -1;
  int m_port = 0;
};

void report(const char* who, std::int64_t size, const TRun& run);
// The median's line, then every run's time, in the order they ran.
void report(const char* who, std::int64_t size, const std::vector<TRun>& runs);
void ratio(const char* what, double value, std::optional<double> target);

// The download job's transfer stage as the user runs it: with the progress display (the status
// bar's updates) of a shown main window on Qt's offscreen platform. One per process: it makes
// the application.
class TShownStage {
 public:
  TShownStage(int& argc, char** argv);
  // A session as the job makes one without a proxy, cut by this stage's Stop.
  std::unique_ptr<THttpClient> session();
  // The stream at address into a new file, as the job fetches it for link.
  TTransferOutcome transfer(THttpClient& client, const std::string& address,
                            const std::string& link, const std::string& file);
  // The status bar showed a size: the progress display was there.
  bool shown() const;

 private:
  QApplication m_application;
  T_mainForm m_form;
  TJobControl m_control;
  TTransferProgress m_progress;
};

}  // namespace clipwell::bench
