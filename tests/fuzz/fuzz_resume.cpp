// What a server or a stored record says about a download that goes on: Content-Range and
// Retry-After as servers send them, and the record as the file system hands it back.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "download/resume_record.h"
#include "download/transfer/resumable_transfer.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  if (const auto range = clipwell::parse_content_range(text)) {
    // A range is never backwards, and never ends beyond its total.
    if (range->first > range->last) std::abort();
    if (range->total >= 0 && range->last >= range->total) std::abort();
    if (range->first < 0 && range->total < 0) std::abort();
  }
  if (const auto wait = clipwell::parse_retry_after(text); wait && wait->count() < 0) std::abort();
  // A record that reads is written back as one that reads the same.
  if (const auto record = clipwell::record_from_text(text);
      record && clipwell::record_from_text(clipwell::record_text(*record)) != record)
    std::abort();
  return 0;
}
