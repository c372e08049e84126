#pragma once
// The download job behind the Start button: the whole road from the link to the finished file
// (checks, naming, resolution, transfer, conversion), on the window's thread.

#include <string>

#include "download/progress.h"
#include "download/transfer/resumable_transfer.h"
#include "http/session.h"
#include "job/job_window.h"
#include "resolve/endpoints.h"

namespace clipwell {

class TFileStream;

// The transfer stage: the stream at address into file, the temporary download of link, with the
// progress attached to the client; it goes on where a broken connection left it, and on from the
// bytes the file holds when their record names the same link. Stop ends it like a complete
// transfer; every other failure leaves it. True when the file carries the record that lets a
// later Start go on with it.
bool transfer_stream(THttpClient& client, TTransferProgress& progress, const std::string& address,
                     const std::string& link, TFileStream& file, const TResumePolicy& policy = {});

inline constexpr const char* video_not_found_message = "No video could be found at this link";
inline constexpr const char* no_video_data_message = "The server sent no video data";

// Runs one job to its end. Stop ends it at any stage: before the first byte quietly, later
// with what arrived converted. Failures leave it with the window idle and no temporary download
// behind, unless it can be gone on with or was complete, which is kept and named; the caller
// shows them in the standard error box. Closing the window keeps what arrived for the next Start.
void run_download_job(TJobWindow& window, TTransferProgress& progress,
                      const TEndpoints& endpoints = default_endpoints,
                      const TResumePolicy& policy = {});

}  // namespace clipwell
