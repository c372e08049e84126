#pragma once
// What the download job and the conversion need of the window.

#include <cstdint>
#include <string>

#include "convert/converter.h"
#include "download/progress.h"
#include "http/session.h"

namespace clipwell {

// What the job needs of the window: its inputs, busy and idle, the progress panel, the boxes.
class TJobWindow : public TProgressView, public TConversionReport {
 public:
  virtual void disable_all() = 0;
  void enable_all() override = 0;
  virtual std::string link_text() const = 0;
  // The yt-dlp program a job asks about links of other sites; empty: none, and such links are
  // turned away as the link check turns them.
  virtual std::string ytdlp_program() const { return {}; }
  virtual std::string save_folder() const = 0;
  virtual int format_index() const = 0;
  virtual TProxyInputs proxy_inputs() const = 0;
  virtual void set_progress_position(int position) = 0;
  virtual void set_progress_maximum(int maximum) = 0;
  // An error message box titled "Error" with one OK button.
  virtual void show_link_error(const std::string& message) = 0;
  bool ask_overwrite(const std::string& target_path, bool appeared) override = 0;
  // The download kept at kept_path for the next Start belongs to another link; true only when the
  // user agrees to start it over with this one.
  virtual bool ask_replace_partial(const std::string& kept_path) = 0;
  // The job ended with its file at target_path, made from received bytes of the total the
  // server announced (0: none announced); fewer than the total when Stop cut the transfer.
  // kept_note, when not empty, says where the download stays for the next Start.
  virtual void job_finished(const std::string& target_path, std::int64_t received,
                            std::int64_t total, const std::string& kept_note) = 0;
  // Stop ended the job with nothing to make a video of, and the download stays as kept_note says.
  virtual void download_kept(const std::string& kept_note) = 0;
};

}  // namespace clipwell
