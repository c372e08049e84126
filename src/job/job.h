#pragma once
// The download job behind the Start button: the whole road from the link to the finished file
// (checks, naming, resolution, transfer, conversion), on the window's thread.

#include <string>
#include <vector>

#include "download/job_control.h"
#include "download/progress.h"
#include "download/transfer/resumable_transfer.h"
#include "http/session.h"
#include "job/job_window.h"
#include "resolve/endpoints.h"

namespace clipwell {

class TFileStream;

// The transfer stage: the stream at address into file, the temporary download of link, its
// progress shown; it goes on where a broken connection left it, and on from the bytes the file
// holds when their record names the same link. Stop ends it like a complete transfer; every
// other failure leaves it. facts: what the stream is, and its length where yt-dlp named it.
TTransferOutcome transfer_stream(THttpClient& client, TJobControl& control,
                                 TTransferProgress& progress, const std::string& address,
                                 const std::string& link, TFileStream& file,
                                 const TResumePolicy& policy = {}, const TStreamFacts& facts = {});
// The site's own header lines (as yt-dlp gives them) that our transfer sends for its streams: who
// asks and from where. Ranges, codings and the connection are the transfer's own business.
std::vector<std::string> sendable_site_headers(const std::vector<std::string>& lines);
// The download holds bytes and the record that lets a later Start go on with them.
bool can_go_on(const TFileStream& download);

inline constexpr const char* video_not_found_message = "No video could be found at this link";
inline constexpr const char* no_video_data_message = "The server sent no video data";

// Runs one job to its end. Stop ends it at any stage: before the first byte quietly, later
// with what arrived converted. Failures leave it with the window idle and no temporary download
// behind, unless it can be gone on with or was complete, which is kept and named; the caller
// shows them in the standard error box. Closing the window keeps what arrived for the next Start.
// The control is this job's own: a job run nested in its waits has another.
void run_download_job(TJobWindow& window, TJobControl& control,
                      const TEndpoints& endpoints = default_endpoints,
                      const TResumePolicy& policy = {});

}  // namespace clipwell
