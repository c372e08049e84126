#include "download/transfer/resumable_transfer.h"

#include <unistd.h>

#include <algorithm>

#include "download/room.h"
#include "http/outcome.h"

namespace clipwell {

namespace {

// An answer that belongs to another file than the bytes already in hand.
class TOtherFile : public TFailure {
 public:
  TOtherFile() : TFailure("The server's answer belongs to another file") {}
};

// An answer whose body is encoded (gzip and the like), which is not the video's bytes.
class TEncodedAnswer : public TFailure {
 public:
  explicit TEncodedAnswer(const std::string& codings)
      : TFailure("The server sent the video encoded (" + codings +
                 ") although it was not asked to") {}
};

// The failure's own words on one line, for the message that closes the tries.
std::string reason_of(const std::exception& failure) {
  std::string text = failure.what();
  if (const std::size_t line = text.find('\n'); line != std::string::npos)
    text = text.substr(line + 1);
  return text_without_closing_stops(std::move(text));
}

// What broke, in a few words for the user who waits for the next try.
std::string cause_of(const std::exception& failure) {
  if (const auto* answer = dynamic_cast<const TProtocolFailure*>(&failure))
    return "The server answered " + std::to_string(answer->code());
  if (dynamic_cast<const TOtherFile*>(&failure)) return "The file changed on the server";
  if (dynamic_cast<const TEncodedAnswer*>(&failure)) return "The server sent the video encoded";
  return "The connection broke";
}

// Without a validator, a resume asks again for this much of what it holds and compares it.
constexpr std::int64_t overlap_size = 64 << 10;

// One transfer: tries until the file is whole, the job ends or the tries run out.
class TResumableTransfer {
 public:
  TResumableTransfer(THttpClient& client, TJobControl& control, TTransferProgress& progress,
                     const std::string& address, TFileStream& file, const TStreamIdentity& identity,
                     const TArrivedParts& arrived, const TRecordWriter& record,
                     const TResumePolicy& policy, const TStreamFacts& facts)
      : m_control(control),
        m_progress(progress),
        m_address(address),
        m_file(file),
        m_policy(policy),
        m_facts(facts),
        m_main(client),
        m_parts(client, m_main, control, progress, file, identity, arrived, record, policy.segments,
                policy.stall, policy.max_tries),
        m_best(m_parts.arrived()) {
    // Its requests end with the job; no time limit until the stream has answered.
    m_main.set_stop(&control.ending_signal());
  }

  TTransferOutcome run();

 private:
  // What one try came to.
  enum class TTry { done, next_part, broke };
  TTry one_try();
  void prepare_try();
  TTry fetch_once();
  void take_block(std::string_view block);
  TTry after_encoded_answer(const TEncodedAnswer& failure);
  TTry after_refusal(const TProtocolFailure& failure, std::int64_t have);
  // What broke, kept for the wait's display and for the message that closes the tries.
  void note(const std::exception& failure);
  // After a try that broke: whether the next one follows at once; gives up when the tries ran
  // out.
  bool next_try_at_once();
  // Waits before the next try; false when the job ended meanwhile.
  bool wait_for_next_try();
  void take_answer(const TRequest& request, std::int64_t expected, bool ranged);
  // A header of the main connection's last answer; empty when there is none.
  std::string answer_header(const char* name) const;
  std::vector<std::string> range_headers();
  // Takes the block's first bytes that must equal the overlap's; false when they differ.
  bool overlap_matches(std::string_view& block);
  void give_up() const;

  TJobControl& m_control;
  TTransferProgress& m_progress;
  const std::string& m_address;
  TFileStream& m_file;
  const TResumePolicy& m_policy;
  const TStreamFacts& m_facts;
  TFetch m_main;  // the main connection's GETs
  TSegmentedTransfer m_parts;

  bool m_answered = false;       // an answer of the stream has been taken in
  bool m_accepted = false;       // this try's answer fills the file
  bool m_other_body = false;     // this try's body now is a redirect's or a failure's
  bool m_start_over = false;     // the bytes in hand belong to another file than the server's
  bool m_plain = false;          // a server that encoded an answer is asked for the plain bytes
  bool m_ranged = false;         // this try asks for a range
  int m_tries = 0;               // tries since the last one that brought a new byte
  std::int64_t m_try_bytes = 0;  // bytes of the file this try's answer brought
  std::int64_t m_best = 0;
  std::int64_t m_total = 0;  // the length shown, as the answers announced it
  std::string m_last_reason;
  std::string m_last_cause;  // the same in a few words for the user who waits
  std::optional<std::chrono::seconds> m_asked_wait;
  // Where the bytes of this try's answer end in the file, as its Content-Range names them.
  std::int64_t m_answer_end = TPartMap::unbounded;
  // The bytes in hand that this try's answer must begin with, where no validator vouches for it,
  // and how many of them have been compared.
  std::string m_overlap;
  std::size_t m_overlap_seen = 0;
};

TTransferOutcome TResumableTransfer::run() {
  const TTransferProgress::TFinishGuard finish(m_progress);  // also when the transfer fails
  // Every connection ends, also when the transfer fails; a Stop cuts the file where the first
  // byte is missing, unless parts beyond it arrived.
  struct TFinishParts {
    TSegmentedTransfer& parts;
    TJobControl& control;
    ~TFinishParts() {
      try {
        parts.finish(control.stop_clicked() && !control.abandoned());
      } catch (...) {
        // The transfer's own outcome is what the job reports.
      }
    }
  } finish_parts{m_parts, m_control};
  m_parts.claim_first_main_part();
  for (;;) {
    if (m_start_over) m_parts.start_over();
    m_start_over = false;
    m_asked_wait.reset();
    const TTry outcome = one_try();
    if (outcome == TTry::done || m_control.ending()) break;
    if (outcome == TTry::next_part) continue;
    m_parts.raise_failure();
    if (next_try_at_once()) continue;
    if (!wait_for_next_try()) break;
  }
  // Whatever the connections made of it, a transfer that was not stopped is over only when every
  // byte of a known length has arrived.
  if (!m_control.ending() && m_parts.map().bounded() && !m_parts.map().complete())
    throw TFailure("The transfer ended with " + format_size(m_parts.arrived()) + " of " +
                   format_size(m_parts.map().length()) + " in hand");
  return {m_total, m_control.stop_clicked(), m_parts.in_order(), m_parts.arrived()};
}

// Only the main connection's own new bytes end its backoff. The other connections' bytes keep
// the transfer from giving up, but not a server that turns this one away from being asked less
// and less often.
bool TResumableTransfer::next_try_at_once() {
  if (m_try_bytes > 0 && m_parts.arrived() > m_best) {
    m_best = m_parts.arrived();
    m_tries = 0;
    return m_last_reason.empty();  // a part came whole: the next is asked for at once
  }
  const bool others_brought = m_parts.arrived() > m_best;
  m_best = std::max(m_best, m_parts.arrived());
  if (m_last_reason.empty()) {
    m_last_reason = "the server sent nothing more";
    m_last_cause = "The server sent nothing more";
  }
  if (++m_tries >= m_policy.max_tries) {
    if (!others_brought) give_up();
    m_tries = m_policy.max_tries - 1;
  }
  return false;
}

// The first try follows a break at once; the waits come between tries that bring nothing.
bool TResumableTransfer::wait_for_next_try() {
  const auto& waits = m_policy.waits;
  auto wait = m_tries == 0 || waits.empty()
                  ? std::chrono::milliseconds(0)
                  : waits[std::min<std::size_t>(m_tries - 1, waits.size() - 1)];
  if (m_asked_wait)
    wait = std::min<std::chrono::milliseconds>(*m_asked_wait, m_policy.max_retry_after);
  // While it waits, the display shows what arrived of the stream, not a failure's body.
  if (m_answered) {
    m_progress.on_work_begin(m_total);
    m_progress.on_work(m_parts.arrived());
  }
  if (wait.count() > 0)
    m_progress.wait_begins(
        {m_last_cause, static_cast<long>(std::chrono::ceil<std::chrono::seconds>(wait).count()),
         m_tries + 1, m_policy.max_tries});
  return wait_between_tries(wait, m_tries + 1, m_policy.max_tries, m_control.ending_signal(),
                            m_progress);
}

std::vector<std::string> TResumableTransfer::range_headers() {
  const TPartMap::TClaim claim = m_parts.main_part();
  const std::int64_t length = m_parts.map().length();
  const std::string validator = if_range_of(m_parts.identity());
  std::vector<std::string> plain;
  if (m_plain) plain.push_back("Accept-Encoding: identity");
  // With nothing to vouch for the bytes in hand, the answer must repeat the last of them.
  m_overlap.clear();
  m_overlap_seen = 0;
  // A server that encodes every range is asked for the whole, which it sends plain.
  if (m_parts.ranges_encoded()) return plain;
  if (validator.empty() && claim.pos > 0 && m_parts.map().first_missing() >= claim.pos) {
    m_overlap.resize(static_cast<std::size_t>(std::min(overlap_size, claim.pos)));
    const ssize_t got = ::pread(m_file.descriptor(), m_overlap.data(), m_overlap.size(),
                                claim.pos - static_cast<std::int64_t>(m_overlap.size()));
    if (got != static_cast<ssize_t>(m_overlap.size()))
      throw TFailure("The partial download could not be read");
  }
  const std::int64_t from = claim.pos - static_cast<std::int64_t>(m_overlap.size());
  // An open range to the end, as a resumed stream asks; a closed one for a part in between.
  if (from == 0 && claim.asked_end >= length) return plain;
  std::string range = "Range: bytes=" + std::to_string(from) + "-";
  if (claim.asked_end < length) range += std::to_string(claim.asked_end - 1);
  std::vector<std::string> headers{range};
  if (!validator.empty()) headers.push_back("If-Range: " + validator);
  headers.insert(headers.end(), plain.begin(), plain.end());
  return headers;
}

std::string TResumableTransfer::answer_header(const char* name) const {
  const TRequest* answer = m_main.last_request();
  return answer ? answer->header(name) : std::string();
}

bool TResumableTransfer::overlap_matches(std::string_view& block) {
  const std::size_t compared = std::min(block.size(), m_overlap.size() - m_overlap_seen);
  if (block.substr(0, compared) != std::string_view(m_overlap).substr(m_overlap_seen, compared))
    return false;
  m_overlap_seen += compared;
  block.remove_prefix(compared);
  return true;
}

// The answer's headers are in: it continues the file, starts it over, or is another file's.
void TResumableTransfer::take_answer(const TRequest& request, std::int64_t expected, bool ranged) {
  m_accepted = false;
  const long status = request.status();
  m_other_body = status < 200 || status >= 300;
  if (m_other_body) {
    // A redirect's or a failure's body is not the stream, but the display follows it as it
    // follows every body: its size, and how much of it came.
    m_progress.on_work_begin(expected);
    return;
  }
  // Encoded bytes never go into the video: the answer is a break, and the next try asks for the
  // plain bytes.
  if (const std::string codings = request.content_codings(); !codings.empty())
    throw TEncodedAnswer(codings);
  TStreamIdentity answer{-1, request.header("ETag"), request.header("Last-Modified")};
  const bool accepts = status == 206 || request.header("Accept-Ranges") == "bytes";
  // An answer is refused before its first byte when the folder cannot take it whole.
  const auto refuse_what_cannot_fit = [this](std::int64_t length, std::int64_t have) {
    if (length <= 0) return;
    if (std::string problem = room_problem(m_file.descriptor(), length, have, m_facts.what);
        !problem.empty())
      throw TNoRoom(std::move(problem));
  };
  if (status == 206) {
    const auto range = parse_content_range(request.header("Content-Range"));
    answer.length = range ? range->total : -1;
    const std::int64_t pos = m_parts.main_part().pos;
    const std::int64_t from = pos - static_cast<std::int64_t>(m_overlap.size());
    if (!range || range->first != from) throw TOtherFile();
    // Where no validator tells, the bytes in hand that the answer repeats must be the same.
    const TSameFile same = same_file(m_parts.identity(), answer);
    if (same == TSameFile::no || (same == TSameFile::unknown && pos > 0 && m_overlap.empty()))
      throw TOtherFile();
    m_answer_end = range->last + 1;
    refuse_what_cannot_fit(answer.length, m_parts.arrived());
    if (!m_parts.take_main_answer(answer, false, ranged, accepts)) throw TOtherFile();
  } else {
    // The whole file from its first byte: the server ignores ranges, or the file changed.
    m_overlap.clear();
    answer.length = expected > 0 ? expected : m_facts.named_length > 0 ? m_facts.named_length : -1;
    refuse_what_cannot_fit(answer.length, 0);
    // Another file than the parts under way: they end before it is taken, outside this event.
    if (!m_parts.take_main_answer(answer, true, ranged, accepts)) throw TOtherFile();
  }
  // From the stream's first answer on, a silence is a break.
  if (!m_answered) m_main.set_stall_limit(m_policy.stall);
  m_accepted = m_answered = true;
  m_total = std::max<std::int64_t>(m_parts.identity().length, 0);
  m_progress.on_work_begin(m_total);
}

TResumableTransfer::TTry TResumableTransfer::one_try() {
  m_parts.raise_failure();
  const std::int64_t have = m_parts.main_part().pos;
  prepare_try();
  try {
    return fetch_once();
  } catch (const TEncodedAnswer& failure) {
    return after_encoded_answer(failure);
  } catch (const TOtherFile& failure) {
    if (m_control.ending()) return TTry::done;
    m_start_over = true;
    note(failure);
  } catch (const TProtocolFailure& failure) {
    return after_refusal(failure, have);
  } catch (const TBrokenConnection& failure) {
    // A socket's error too: before the first answer the failure stands, after it a break.
    if (m_control.ending()) return TTry::done;
    if (!m_answered) throw;
    note(failure);
  }
  return TTry::broke;
}

void TResumableTransfer::prepare_try() {
  std::vector<std::string> headers = range_headers();
  const bool ranged = m_ranged = !headers.empty() && headers.front().starts_with("Range:");
  m_main.set_extra_headers(std::move(headers));
  m_accepted = m_other_body = false;
  m_answer_end = TPartMap::unbounded;
  m_try_bytes = 0;
  m_parts.main_request_begins();
  m_main.set_events({
      [this, ranged](TRequest& request, std::int64_t expected) {
        take_answer(request, expected, ranged);
      },
      [this](TRequest&, std::int64_t count) {
        // Every byte that arrived counts, over whichever connection it came.
        if (m_accepted)
          m_progress.on_work(m_parts.arrived());
        else if (m_other_body)
          m_progress.on_work(count);
      },
  });
}

TResumableTransfer::TTry TResumableTransfer::fetch_once() {
  try {
    m_main.stream(m_address, [this](std::string_view block) { take_block(block); });
  } catch (const TNotConnected&) {
    // Cut here, in a body sent in chunks: by Stop, or because the part is in.
    if (m_control.ending()) return TTry::done;
  }
  m_parts.raise_failure();
  if (m_control.ending()) return TTry::done;
  // Cut before its answer came, its rest taken over by a fresh connection: it is free for the
  // next part. Any other request that brought no answer of the stream is no end.
  if (!m_accepted && !m_parts.main_part_done()) {
    m_last_reason = "the server sent no answer";
    m_last_cause = "The server sent no answer";
    return TTry::broke;
  }
  if (m_accepted && !m_parts.map().bounded()) return TTry::done;
  if (m_parts.main_part_done()) {
    // Its part is in: the main connection takes the next, or waits for the others.
    if (!m_parts.claim_next_main_part()) return TTry::done;
    m_tries = 0;
    m_best = std::max(m_best, m_parts.arrived());
    m_last_reason.clear();
    return TTry::next_part;
  }
  // A part that ended before its end asks for the rest.
  m_last_reason.clear();
  return TTry::broke;
}

void TResumableTransfer::take_block(std::string_view block) {
  if (m_overlap_seen < m_overlap.size() && !overlap_matches(block)) throw TOtherFile();
  // A body that runs on past the range it names brings bytes of no known place: only those
  // named are taken, and the rest is asked for again.
  const std::int64_t room = m_answer_end - m_parts.main_part().pos;
  const bool past = static_cast<std::int64_t>(block.size()) > room;
  if (past) block = block.substr(0, static_cast<std::size_t>(std::max<std::int64_t>(room, 0)));
  m_try_bytes += static_cast<std::int64_t>(block.size());
  if (!m_parts.write_main(block) || past) m_main.disconnect();
}

// Asked once more at once, for the plain bytes. A range encoded all the same leaves the rest to
// one request without a range; a server that encodes even the whole has no video for us, unless
// the stream answered plainly before.
TResumableTransfer::TTry TResumableTransfer::after_encoded_answer(const TEncodedAnswer& failure) {
  if (m_control.ending()) return TTry::done;
  note(failure);
  if (!m_plain) {
    m_plain = true;
    return TTry::next_part;
  }
  if (m_ranged && !m_parts.ranges_encoded()) {
    m_parts.ranges_come_encoded();
    return TTry::next_part;
  }
  if (!m_answered) throw failure;
  return TTry::broke;
}

TResumableTransfer::TTry TResumableTransfer::after_refusal(const TProtocolFailure& failure,
                                                           std::int64_t have) {
  if (m_control.ending()) return TTry::done;
  const int code = failure.code();
  if (code == 416 && have > 0) {
    // Nothing is left to send when the file is whole already.
    const auto range = parse_content_range(answer_header("Content-Range"));
    if (range && range->total == have && m_parts.complete_at(have)) {
      m_total = have;
      m_progress.on_work_begin(have);
      m_progress.on_work(have);
      return TTry::done;
    }
    m_start_over = true;
  } else if (!m_answered || !retried_status(code)) {
    throw failure;
  }
  m_asked_wait = parse_retry_after(answer_header("Retry-After"));
  note(failure);
  return TTry::broke;
}

void TResumableTransfer::note(const std::exception& failure) {
  m_last_reason = reason_of(failure);
  m_last_cause = cause_of(failure);
}

void TResumableTransfer::give_up() const {
  std::string message = "The connection broke off at " + format_size(m_parts.arrived());
  if (m_parts.identity().length > 0) message += " of " + format_size(m_parts.identity().length);
  message +=
      " and did not come back after " + std::to_string(m_tries) + " tries (" + m_last_reason + ")";
  throw TTransferGaveUp(message);
}

}  // namespace

TTransferOutcome transfer_resumable(THttpClient& client, TJobControl& control,
                                    TTransferProgress& progress, const std::string& address,
                                    TFileStream& file, const TStreamIdentity& identity,
                                    const TArrivedParts& arrived, const TRecordWriter& record,
                                    const TResumePolicy& policy, const TStreamFacts& facts) {
  return TResumableTransfer(client, control, progress, address, file, identity, arrived, record,
                            policy, facts)
      .run();
}

}  // namespace clipwell
