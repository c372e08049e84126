#pragma once
// Where a finished video goes: the target's name, never over a file that the user did not agree
// to replace.

#include <optional>
#include <string>

#include "download/file_stream.h"
#include "download/save_folder.h"

namespace clipwell {

// What the conversion tells the job, and asks of it: the question about a target that appeared,
// and the idle state once the job's files are settled.
class TConversionReport {
 public:
  // The overwrite question about the file at target_path; false only when the user answers No.
  // appeared: the file came while the job ran, after the question at its start (or instead of
  // it), so the question names it.
  virtual bool ask_overwrite(const std::string& target_path, bool appeared) = 0;
  virtual ~TConversionReport() = default;
  virtual void enable_all() = 0;
  // The converter starts (true) or has ended (false): the job may show that it is busy.
  virtual void converting(bool running) { (void)running; }
};

// Where the finished video goes: its name in the save folder, and the file there that the user
// agreed to replace when asked before the job began (none when nothing was there).
struct TOutputPlace {
  const TSaveFolder& folder;
  std::string target;
  std::optional<TFileId> agreed;
  // The download is a working copy of another's first bytes: it goes whatever happens.
  bool download_is_copy = false;
  // The download came from the old services' own roads, which served Flash video only: for FLV,
  // what the converter cannot read is taken on trust and saved as it came. Elsewhere it is a
  // failed conversion.
  bool flash_on_trust = false;
};

// What make_output ends with: nothing when the video took the target's name, else why not.
struct TPlaced {
  std::string failure;
  bool kept_beside = false;  // the user kept the file at the target; the video stands beside it
};

// Gives the new file at from (a name in the place's folder) the target's name, never replacing a
// file there that the user did not agree to replace: one that appeared since the question, or
// another than the one agreed to, brings the question again. A No puts the new file beside the
// target under a free name.
TPlaced put_in_place(TOutputPlace& place, const std::string& from, TConversionReport& job);

}  // namespace clipwell
