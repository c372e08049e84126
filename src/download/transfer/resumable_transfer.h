#pragma once
// The stream transfer that survives a broken connection: it asks for the rest where the file
// ends (Range, with If-Range), checks that each answer belongs to the file it continues, and
// tries again a number of times with growing waits. It never joins two different files: an
// answer that belongs to another starts the file over.

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "download/file_stream.h"
#include "download/job_control.h"
#include "download/progress.h"
#include "download/resume_record.h"
#include "download/transfer/retry_wait.h"
#include "download/transfer/segmented_transfer.h"
#include "http/http_client.h"

namespace clipwell {

struct TResumePolicy {
  // Tries in a row that bring no new byte, after a break.
  int max_tries = 10;
  // The waits between tries that bring nothing, the last one repeated; the first try follows
  // the break at once.
  std::vector<std::chrono::milliseconds> waits{std::chrono::seconds(1), std::chrono::seconds(2),
                                               std::chrono::seconds(4), std::chrono::seconds(8),
                                               std::chrono::seconds(10)};
  // A server's own "Retry-After" is waited for up to this long.
  std::chrono::seconds max_retry_after{60};
  // No byte for this long is a break; none: silence is never one.
  std::optional<std::chrono::seconds> stall{std::chrono::seconds(30)};
  // When and how later parts come over more connections at once.
  TSegmentPolicy segments{};
};

// What the job knows of a stream before it answers.
struct TStreamFacts {
  // What it is, in the room's message: "video", or "sound" for a sound apart from its video.
  const char* what = "video";
  // Its length as the site named it beforehand (yt-dlp's exact size); 0: none. An answer that
  // names no length of its own is whole only with that many bytes: a body that ends short of
  // them is a break.
  std::int64_t named_length = 0;
};

// The tries ran out. The message says what broke, and how much arrived.
class TTransferGaveUp : public TFailure {
 public:
  using TFailure::TFailure;
};

// How a transfer ended, for the job: the length the server announced for the file (0 when it
// announced none), whether Stop cut it, the bytes from the first up to the first missing one,
// and all the bytes that arrived. A Stop keeps parts beyond a hole in the file, with their record.
struct TTransferOutcome {
  std::int64_t total = 0;
  bool stopped = false;
  std::int64_t in_order = 0;
  std::int64_t arrived = 0;
};

// Fills file with the stream at address through client, the progress attached. identity and
// arrived: what the bytes already in the file belong to and which of them arrived (from their
// record); an answer that belongs to another file empties it first. record() gets the identity
// of each answer the file is filled from, before its first byte is written, and again with the
// parts that arrived whenever they change in a way the file's size does not tell. Where the
// server allows and it pays, later parts come over more connections at once. The job's control
// ends the transfer at any point, waits included, at once and without another request; a Stop
// cuts the file at its first missing byte unless parts beyond it arrived. Failures before the first
// answer, and answers that are no good, leave it as they are; breaks after it are tried again.
// Its requests are the session's, with events, header lines and a stall limit of its own: the
// session is as it was when it returns.
TTransferOutcome transfer_resumable(THttpClient& client, TJobControl& control,
                                    TTransferProgress& progress, const std::string& address,
                                    TFileStream& file, const TStreamIdentity& identity,
                                    const TArrivedParts& arrived, const TRecordWriter& record,
                                    const TResumePolicy& policy = {},
                                    const TStreamFacts& facts = {});

}  // namespace clipwell
