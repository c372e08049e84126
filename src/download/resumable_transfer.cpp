#include "download/resumable_transfer.h"

#include <curl/curl.h>

#include <algorithm>
#include <ctime>

namespace clipwell {

namespace {

using TClock = std::chrono::steady_clock;

// An answer that belongs to another file than the bytes already in hand.
class TOtherFile : public TFailure {
 public:
  TOtherFile() : TFailure("The server's answer belongs to another file") {}
};

// Validators fit when both sides have one and it is the same, or one side has none to compare.
bool same_validator(const std::string& ours, const std::string& theirs) {
  return ours.empty() || theirs.empty() || ours == theirs;
}

// The failure's own words on one line, for the message that closes the tries.
std::string reason_of(const std::exception& failure) {
  std::string text = failure.what();
  if (const std::size_t line = text.find('\n'); line != std::string::npos)
    text = text.substr(line + 1);
  while (!text.empty() && text.back() == '.') text.pop_back();
  return text;
}

// What broke, in a few words for the user who waits for the next try.
std::string cause_of(const std::exception& failure) {
  if (const auto* answer = dynamic_cast<const TProtocolFailure*>(&failure))
    return "The server answered " + std::to_string(answer->code());
  if (dynamic_cast<const TOtherFile*>(&failure)) return "The file changed on the server";
  return "The connection broke";
}

bool retried_status(int code) { return code == 408 || code == 429 || (code >= 500 && code < 600); }

}  // namespace

bool continues(const TStreamIdentity& identity, const TStreamIdentity& answer) {
  if (identity.length >= 0 && answer.length != identity.length) return false;
  if (!identity.etag.empty() && !answer.etag.empty()) return identity.etag == answer.etag;
  return same_validator(identity.last_modified, answer.last_modified);
}

// If-Range takes a strong entity tag or a date; a weak tag cannot vouch for single bytes.
std::string if_range_of(const TStreamIdentity& identity) {
  if (!identity.etag.empty() && !identity.etag.starts_with("W/")) return identity.etag;
  return identity.last_modified;
}

std::optional<TContentRange> parse_content_range(std::string_view text) {
  const std::string trimmed = text_trim(text);
  std::string_view s = trimmed;
  if (!s.starts_with("bytes ")) return std::nullopt;
  s.remove_prefix(6);
  const std::size_t slash = s.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  const std::string_view range = s.substr(0, slash);
  const std::string_view total = s.substr(slash + 1);
  TContentRange result;
  if (total != "*") {
    const auto count = text_to_count(total);
    if (!count) return std::nullopt;
    result.total = *count;
  }
  if (range == "*") return result.total >= 0 ? std::optional(result) : std::nullopt;
  const std::size_t dash = range.find('-');
  if (dash == std::string_view::npos) return std::nullopt;
  const auto first = text_to_count(range.substr(0, dash));
  const auto last = text_to_count(range.substr(dash + 1));
  if (!first || !last || *last < *first || (result.total >= 0 && *last >= result.total))
    return std::nullopt;
  result.first = *first;
  result.last = *last;
  return result;
}

std::string reconnect_note(long seconds, int number, int tries) {
  // Short enough for the size panel, like the widest size text.
  return "Retry in " + std::to_string(seconds) + " s (try " + std::to_string(number) + " of " +
         std::to_string(tries) + ")";
}

std::optional<std::chrono::seconds> parse_retry_after(const std::string& value) {
  const std::string trimmed = text_trim(value);
  if (trimmed.empty()) return std::nullopt;
  if (const auto seconds = text_to_count(trimmed)) return std::chrono::seconds(*seconds);
  const std::time_t when = curl_getdate(trimmed.c_str(), nullptr);
  if (when < 0) return std::nullopt;
  return std::chrono::seconds(std::max<std::time_t>(when - std::time(nullptr), 0));
}

void transfer_resumable(THttpClient& client, TTransferProgress& progress,
                        const std::string& address, TFileStream& file,
                        const TStreamIdentity& identity, const TArrivedParts& arrived,
                        const TRecordWriter& record, const TResumePolicy& policy) {
  const TTransferProgress::TFinishGuard finish(progress);  // also when the transfer fails
  TSegmentedTransfer parts(client, progress, file, address, identity, arrived, record,
                           policy.segments, policy.stall, policy.max_tries);
  struct TRestore {
    THttpClient& client;
    TSegmentedTransfer& parts;
    TTransferProgress& progress;
    ~TRestore() {
      try {
        // Every connection ends; a Stop cuts the file where the first byte is missing.
        parts.finish(progress.stop_requested && !progress.abandon);
      } catch (...) {
        // The transfer's own outcome is what the job reports.
      }
      client.set_extra_headers({});
      client.set_stall_limit(std::chrono::seconds(0));
    }
  } restore{client, parts, progress};
  client.set_stall_limit(policy.stall);
  client.on_wait = [&progress, &parts](THttpClient& sender) {
    progress.on_work_idle(sender);
    parts.tick();
  };

  // An answer is refused before its first byte when the folder cannot take it whole.
  const auto refuse_what_cannot_fit = [&file](std::int64_t length, std::int64_t have) {
    if (length <= 0) return;
    if (std::string problem = room_problem(file.descriptor(), length, have); !problem.empty())
      throw TFailure(std::move(problem));
  };
  bool answered = false;    // an answer of the stream has been taken in
  bool start_over = false;  // the bytes in hand belong to another file than the server's
  int tries = 0;            // tries since the last one that brought a new byte
  std::int64_t best = parts.arrived();
  std::string last_reason, last_cause;
  parts.claim_first_main_part();
  for (;;) {
    if (start_over) parts.start_over();
    start_over = false;
    parts.raise_failure();
    const TPartMap::TClaim claim = parts.main_part();
    const std::int64_t have = claim.pos;
    const std::int64_t length = parts.map().length();
    // An open range to the end, as a resumed stream asks; a closed one for a part in between.
    const bool ranged = have > 0 || claim.asked_end < length;
    std::vector<std::string> headers;
    if (ranged) {
      std::string range = "Range: bytes=" + std::to_string(have) + "-";
      if (claim.asked_end < length) range += std::to_string(claim.asked_end - 1);
      headers.push_back(range);
      if (const std::string validator = if_range_of(parts.identity()); !validator.empty())
        headers.push_back("If-Range: " + validator);
    }
    client.set_extra_headers(std::move(headers));

    bool accepted = false;  // this try's answer fills the file
    client.on_begin = [&](THttpClient& sender, std::int64_t expected) {
      accepted = false;
      const int status = sender.status();
      if (status < 200 || status >= 300) return;  // a redirect or a failure: not the stream
      TStreamIdentity answer{-1, sender.header("ETag"), sender.header("Last-Modified")};
      const bool accepts = status == 206 || sender.header("Accept-Ranges") == "bytes";
      if (status == 206) {
        const auto range = parse_content_range(sender.header("Content-Range"));
        answer.length = range ? range->total : -1;
        if (!range || range->first != parts.main_part().pos || !continues(parts.identity(), answer))
          throw TOtherFile();
        refuse_what_cannot_fit(answer.length, parts.arrived());
        if (!parts.take_main_answer(answer, false, ranged, accepts)) throw TOtherFile();
      } else {
        // The whole file from its first byte: the server ignores ranges, or the file changed.
        answer.length = expected > 0 ? expected : -1;
        refuse_what_cannot_fit(answer.length, 0);
        // Another file than the parts under way: they end before it is taken, outside this event.
        if (!parts.take_main_answer(answer, true, ranged, accepts)) throw TOtherFile();
      }
      accepted = answered = true;
      progress.on_work_begin(std::max<std::int64_t>(parts.identity().length, 0));
    };
    client.on_work = [&](THttpClient& sender, std::int64_t) {
      if (accepted) {
        // Every byte that arrived counts, over whichever connection it came.
        // (Connections are governed from the wait hook: libcurl takes no new ones from inside
        // its own calls, and this event is one.)
        progress.on_work(sender, parts.arrived());
      } else {
        progress.on_work_idle(sender);
      }
    };

    std::optional<std::chrono::seconds> asked_wait;
    try {
      try {
        client.get(address, [&](std::string_view block) {
          if (!parts.write_main(block)) client.disconnect();
        });
      } catch (const TNotConnected&) {
        // Cut here, in a body sent in chunks: by Stop, or because the part is in.
        if (progress.ending()) return;
      }
      parts.raise_failure();
      if (progress.ending() || !accepted || !parts.map().bounded()) return;
      if (parts.main_part_done()) {
        // Its part is in: the main connection takes the next, or waits for the others.
        if (!parts.claim_next_main_part()) return;
        tries = 0;
        best = std::max(best, parts.arrived());
        last_reason.clear();
        continue;
      }
      // A part that ended before its end asks for the rest.
      last_reason.clear();
    } catch (const TOtherFile& failure) {
      if (progress.ending()) return;
      start_over = true;
      last_reason = reason_of(failure);
      last_cause = cause_of(failure);
    } catch (const TProtocolFailure& failure) {
      if (progress.ending()) return;
      const int code = failure.code();
      if (code == 416 && have > 0) {
        // Nothing is left to send when the file is whole already.
        const auto range = parse_content_range(client.header("Content-Range"));
        if (range && range->total == have && parts.complete_at(have)) {
          progress.on_work_begin(have);
          progress.on_work(client, have);
          return;
        }
        start_over = true;
      } else if (!answered || !retried_status(code)) {
        throw;
      }
      asked_wait = parse_retry_after(client.header("Retry-After"));
      last_reason = reason_of(failure);
      last_cause = cause_of(failure);
    } catch (const TBrokenConnection& failure) {
      // A socket's error too: before the first answer the failure stands, after it a break.
      if (progress.ending()) return;
      if (!answered) throw;
      last_reason = reason_of(failure);
      last_cause = cause_of(failure);
    }

    if (parts.arrived() > best) {
      best = parts.arrived();
      tries = 0;
      if (last_reason.empty()) continue;  // a part came whole: ask for the next at once
    } else {
      if (last_reason.empty()) {
        last_reason = "the server sent nothing more";
        last_cause = "The server sent nothing more";
      }
      if (++tries >= policy.max_tries) {
        std::string message = "The connection broke off at " + format_size(parts.arrived());
        if (parts.identity().length > 0) message += " of " + format_size(parts.identity().length);
        message += " and did not come back after " + std::to_string(tries) + " tries (" +
                   last_reason + ")";
        throw TTransferGaveUp(message);
      }
    }

    // The first try follows a break at once; the waits come between tries that bring nothing.
    auto wait = tries == 0 || policy.waits.empty()
                    ? std::chrono::milliseconds(0)
                    : policy.waits[std::min<std::size_t>(tries - 1, policy.waits.size() - 1)];
    if (asked_wait) wait = std::min<std::chrono::milliseconds>(*asked_wait, policy.max_retry_after);
    const auto until = TClock::now() + wait;
    if (wait.count() > 0)
      progress.wait_begins(
          {last_cause, static_cast<long>(std::chrono::ceil<std::chrono::seconds>(wait).count()),
           tries + 1, policy.max_tries});
    long shown = -1;
    for (auto now = TClock::now(); now < until; now = TClock::now()) {
      const long left =
          static_cast<long>(std::chrono::ceil<std::chrono::seconds>(until - now).count());
      if (left != shown) progress.note(reconnect_note(left, tries + 1, policy.max_tries));
      shown = left;
      progress.pump();
      if (progress.ending()) return;
      // The other connections go on while this one waits.
      parts.idle(std::chrono::duration_cast<std::chrono::milliseconds>(
          std::min<TClock::duration>(until - now, std::chrono::milliseconds(20))));
    }
    if (progress.ending()) return;
  }
}

}  // namespace clipwell
