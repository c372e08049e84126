#pragma once
// The download job behind the Start button: link checks, naming, resolution and the transfer
// into the temporary download, on the window's thread.

#include <string>

#include "download/progress.h"
#include "download/session.h"
#include "resolve/endpoints.h"

namespace clipwell {

// What the job needs of the window: its inputs, busy and idle, the progress panel, the boxes.
class TJobWindow : public TProgressView {
 public:
  virtual void disable_all() = 0;
  virtual void enable_all() = 0;
  virtual std::string link_text() const = 0;
  virtual std::string save_folder() const = 0;
  virtual int format_index() const = 0;
  virtual TProxyInputs proxy_inputs() const = 0;
  virtual void set_progress_position(int position) = 0;
  virtual void set_progress_maximum(int maximum) = 0;
  // An error message box titled "Error" with one OK button.
  virtual void show_link_error(const std::string& message) = 0;
  // The overwrite question; false only when the user answers No.
  virtual bool ask_overwrite() = 0;
};

class TFileStream;

// The transfer stage: the stream at address into file, with the progress attached to the
// client. Stop ends it like a complete transfer; every other failure leaves it.
void transfer_stream(THttpClient& client, TTransferProgress& progress, const std::string& address,
                     TFileStream& file);

inline constexpr const char* video_not_found_message = "No video could be found at this link";

// Runs one job to its end. Failures leave it with the window idle and no temporary download
// behind; the caller shows them in the standard error box.
void run_download_job(TJobWindow& window, TTransferProgress& progress,
                      const TEndpoints& endpoints = default_endpoints);

}  // namespace clipwell
