#pragma once
// The download job behind the Start button: the whole road from the link to the finished file
// (checks, naming, resolution, transfer, conversion), on the window's thread.

#include <string>

#include "download/progress.h"
#include "download/session.h"
#include "job/job_window.h"
#include "resolve/endpoints.h"

namespace clipwell {

class TFileStream;

// The transfer stage: the stream at address into file, with the progress attached to the
// client. Stop ends it like a complete transfer; every other failure leaves it.
void transfer_stream(THttpClient& client, TTransferProgress& progress, const std::string& address,
                     TFileStream& file);

inline constexpr const char* video_not_found_message = "No video could be found at this link";
inline constexpr const char* no_video_data_message = "The server sent no video data";

// Runs one job to its end. Stop ends it at any stage: before the first byte quietly, later
// with what arrived converted. Failures leave it with the window idle and no temporary download
// behind, unless the download was complete, which is kept and named; the caller shows them in
// the standard error box.
void run_download_job(TJobWindow& window, TTransferProgress& progress,
                      const TEndpoints& endpoints = default_endpoints);

}  // namespace clipwell
