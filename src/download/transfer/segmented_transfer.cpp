#include "download/transfer/segmented_transfer.h"

#include <algorithm>
#include <thread>

namespace clipwell {

namespace {

using TClock = std::chrono::steady_clock;

}  // namespace

TSegmentedTransfer::TSegmentedTransfer(THttpClient& client, TFetch& main, TJobControl& control,
                                       TTransferProgress& progress, TFileStream& file,
                                       std::string address, const TStreamIdentity& identity,
                                       const TArrivedParts& arrived, TRecordWriter record,
                                       const TSegmentPolicy& policy,
                                       std::optional<std::chrono::seconds> stall, int max_tries)
    : m_client(client),
      m_main_fetch(main),
      m_control(control),
      m_progress(progress),
      m_file(file),
      m_address(std::move(address)),
      m_identity(identity),
      m_record(std::move(record)),
      m_policy(policy),
      m_stall(stall),
      m_max_tries(max_tries),
      m_map(identity.length >= 0 ? identity.length : TPartMap::unbounded),
      m_tail_from(arrived.tail_from),
      m_governor({policy.measure, policy.gain, policy.first_measure, policy.try_again},
                 policy.max_connections) {
  // Bytes of a stream of unknown length can only have come in one run from its start. Without
  // a validator only the bytes next to the one asked for can show that a later answer is of the
  // same file, so parts beyond a hole are not trusted. A record never vouches for bytes beyond
  // the file's end.
  const std::int64_t size = file.written();
  if (identity.length < 0) {
    m_map.mark({0, size});
  } else if (if_range_of(identity).empty()) {
    std::int64_t run = arrived.tail_from == 0 ? size : 0;
    if (run == 0 && !arrived.runs.empty() && arrived.runs.front().from == 0)
      run = std::min(arrived.runs.front().to, size);
    m_map.mark({0, run});
  } else {
    for (const TByteRun& run : arrived.runs)
      if (run.from < size) m_map.mark({run.from, std::min(run.to, size)});
    if (arrived.tail_from < size) m_map.mark({arrived.tail_from, size});
  }
  m_recorded_at = m_map.arrived();
  m_ticker.setInterval(25);
  m_crawl.started(0, TClock::now(), 0);
  QObject::connect(&m_ticker, &QTimer::timeout, [this] { govern(); });
  m_ticker.start();
  m_end_game.setSingleShot(true);
  QObject::connect(&m_end_game, &QTimer::timeout, [this] { govern(); });
  m_first_pace.setSingleShot(true);
  m_first_pace.setInterval(policy.first_measure);
  QObject::connect(&m_first_pace, &QTimer::timeout, [this] { govern(); });
}

TSegmentedTransfer::~TSegmentedTransfer() {
  m_ticker.stop();
  m_extras.clear();
}

// From a timer: a failure cannot leave through the event loop, so it waits for the transfer.
void TSegmentedTransfer::govern() {
  try {
    tick();
  } catch (...) {
    if (!m_failure) m_failure = std::current_exception();
    wake();
  }
}

void TSegmentedTransfer::wake() {
  if (m_waiting) m_waiting->quit();
}

void TSegmentedTransfer::claim_first_main_part() {
  const std::int64_t from = m_map.first_missing();
  std::int64_t to = m_map.length();
  for (const TByteRun& run : m_map.arrived_runs())
    if (run.from > from) {
      to = run.from;
      break;
    }
  m_main = m_map.claim({from, to}, m_map.length());
  m_main_reasks = 0;
}

std::optional<TPartMap::TClaim> TSegmentedTransfer::claim_next_main_part() {
  m_map.release(m_main);
  m_main = 0;
  // Every part left is another connection's: they go on until one is free or all is in.
  TLocalWait wait;
  const auto restore = std::exchange(m_waiting, &wait);
  struct TRestore {
    TLocalWait*& waiting;
    TLocalWait* before;
    ~TRestore() { waiting = before; }
  } restored{m_waiting, restore};
  const TStopSignal::TWatch watch(m_control.ending_signal(), [&wait] { wait.quit(); });
  for (;;) {
    raise_failure();
    if (m_control.ending() || m_map.complete()) return std::nullopt;
    if (const auto part = m_map.next_part(m_policy.min_part)) {
      // Alone for good (the server turned the others away), it asks on to the file's end: a
      // range like the others' would look to such a server like one more connection.
      m_main =
          m_map.claim(*part, m_turned_away && m_governor.cap() == 1 ? m_map.length() : part->to);
      m_main_reasks = 0;
      return m_map.claim_of(m_main);
    }
    wait.run();
  }
}

bool TSegmentedTransfer::main_part_done() const {
  const TPartMap::TClaim& part = main_part();
  return part.pos >= part.end;
}

bool TSegmentedTransfer::take_main_answer(const TStreamIdentity& answer, bool whole,
                                          bool ranges_asked, bool ranges_accepted) {
  if (whole) {
    // The whole file from its first byte: the server ignores ranges, or the file changed.
    const bool fresh = m_map.arrived() == 0 && main_part().pos == 0;
    if (!fresh && !m_extras.empty()) return false;
    if (ranges_asked) m_refused = true;
    if (!fresh) start_over();
    m_identity = answer;
    m_map.set_length(answer.length >= 0 ? answer.length : TPartMap::unbounded);
    if (m_main == 0 || !m_map.claimed(m_main))
      m_main = m_map.claim({0, m_map.length()}, m_map.length());
    m_tail_from = 0;
    m_recorded_at = 0;
    m_record(m_identity, {});
  } else if (m_map.arrived() == 0 && main_part().pos == 0) {
    // A part from the first byte, unasked: it is the file we begin.
    m_identity = answer;
    m_map.set_length(answer.length >= 0 ? answer.length : TPartMap::unbounded);
    m_record(m_identity, {});
  } else if (!m_map.bounded() && answer.length >= 0) {
    // The rest of a stream whose length was not known: the part's answer names it.
    m_identity.length = answer.length;
    m_map.set_length(answer.length);
    record_now();
  }
  m_main_answered = true;
  if (ranges_accepted) m_ranges = true;
  // The first connection's pace is measured from its answer on, so that the others open as soon
  // as it is known.
  if (room_for_another() && m_governor.first_answer(TClock::now(), m_map.arrived()))
    m_first_pace.start();
  return true;
}

void TSegmentedTransfer::start_over() {
  m_extras.clear();
  // Nothing is in hand any more: any file's answer may begin it.
  m_identity = {};
  m_map.reset(TPartMap::unbounded);
  m_main = m_map.claim({0, TPartMap::unbounded}, TPartMap::unbounded);
  if (m_file.written() > 0) m_file.truncate_to(0);
  m_tail_from = 0;
  m_recorded_at = 0;
  m_governor.start_over();
  m_crawl = TCrawlWatch();
  m_crawl.started(0, TClock::now(), m_main_delivered);
}

bool TSegmentedTransfer::complete_at(std::int64_t total) {
  if (m_map.bounded() ? m_map.length() != total : m_map.first_missing() != total) return false;
  if (!m_map.bounded()) m_map.set_length(total);
  return m_map.complete();
}

bool TSegmentedTransfer::write(std::int64_t offset, std::string_view bytes) {
  if (bytes.empty()) return true;
  // A write past the file's end leaves a hole, after which the file's size no longer tells
  // what arrived: the record learns first, so that even a killed program leaves it true.
  if (offset > m_file.written()) {
    m_tail_from = offset;
    record_now();
  }
  m_file.write_at(offset, bytes);
  return true;
}

bool TSegmentedTransfer::write_main(std::string_view block) {
  const TPartMap::TClaim& part = main_part();
  const std::size_t taken =
      static_cast<std::size_t>(std::clamp<std::int64_t>(part.end - part.pos, 0, block.size()));
  write(part.pos, block.substr(0, taken));
  m_map.advance(m_main, static_cast<std::int64_t>(taken));
  m_main_delivered += static_cast<std::int64_t>(taken);
  if (m_governor.measuring_first()) m_governor.first_block(TClock::now());
  if (m_map.arrived() - m_recorded_at >= m_policy.record_every) record_now();
  // Its part is done when the rest is another connection's, or arrived already.
  return taken == block.size() && !(part.pos >= part.end && part.end < part.asked_end);
}

bool TSegmentedTransfer::extra_bytes(TExtra& extra, std::int64_t offset, std::string_view bytes) {
  if (!extra.delivered && &extra == &m_extras.back())
    m_governor.trial_delivered(TClock::now(), m_map.arrived());
  extra.delivered = true;
  const TPartMap::TClaim& part = m_map.claim_of(extra.claim);
  if (offset != part.pos) return false;
  const std::size_t taken =
      static_cast<std::size_t>(std::clamp<std::int64_t>(part.end - part.pos, 0, bytes.size()));
  write(offset, bytes.substr(0, taken));
  m_map.advance(extra.claim, static_cast<std::int64_t>(taken));
  extra.delivered_in_all += static_cast<std::int64_t>(taken);
  if (m_map.arrived() - m_recorded_at >= m_policy.record_every) record_now();
  m_progress.on_work(m_map.arrived());
  // Past its part, the bytes are another's; a range that ends with the part goes on to its end
  // and keeps the connection open for the next.
  return taken == bytes.size() && !(part.pos >= part.end && part.end < part.asked_end);
}

void TSegmentedTransfer::start_extra(TExtra& extra, const TByteRun& part) {
  extra.claim = m_map.claim(part, part.to);
  extra.link->start(part.from, part.to);
}

// The connection takes the next part when the level allows; false when it has none.
bool TSegmentedTransfer::next_for(TExtra& extra) {
  if (m_refused || m_control.ending() || running_connections() >= m_governor.level()) return false;
  const auto part = m_map.next_part(m_policy.min_part);
  if (!part) return false;
  start_extra(extra, *part);
  return true;
}

void TSegmentedTransfer::drop(std::list<TExtra>::iterator extra) {
  extra->link->cut();
  if (m_map.claimed(extra->claim)) m_map.release(extra->claim);
  if (std::next(extra) == m_extras.end()) m_governor.trial_gone();
  m_crawl.gone(extra->id);
  m_extras.erase(extra);
  // Its part is free again: the main connection may be waiting for one.
  wake();
}

void TSegmentedTransfer::extra_ended(std::list<TExtra>::iterator extra) {
  // Told from the event loop: a failure waits for the transfer, which is woken to see it.
  struct TWake {
    TSegmentedTransfer& parts;
    ~TWake() { parts.wake(); }
  } wake_after{*this};
  if (const auto failure = extra->link->failure()) {
    m_failure = failure;
    drop(extra);
    return;
  }
  try {
    settle(extra);
  } catch (...) {
    if (!m_failure) m_failure = std::current_exception();
  }
}

// The connection asks again for the rest of its part, unless nothing of it is wanted any more.
void TSegmentedTransfer::resume(std::list<TExtra>::iterator extra) {
  extra->retry_at.reset();
  const TPartMap::TClaim part = m_map.claim_of(extra->claim);
  if (m_control.ending() || m_refused || part.pos >= part.end) return drop(extra);
  extra->link->start(part.pos, part.asked_end);
}

void TSegmentedTransfer::settle(std::list<TExtra>::iterator extra) {
  if (extra->link->end() == TRangeConnection::TEnd::stalled) {
    // No byte for too long: a break like any other, asked again at once.
    if (++extra->tries > m_max_tries) return drop(extra);
    return resume(extra);
  }
  const TPartMap::TClaim& part = m_map.claim_of(extra->claim);
  const bool done = part.pos >= part.end;
  if (extra->link->delivered() > 0) extra->tries = 0;
  using TEnd = TRangeConnection::TEnd;
  switch (extra->link->end()) {
    case TEnd::whole:
    case TEnd::cut:
      if (done) {
        m_map.release(extra->claim);
        record_now();
        if (!next_for(*extra)) {
          m_crawl.gone(extra->id);
          m_extras.erase(extra);
          // Nothing left for it: a silent connection's rest may be worth a fresh one now.
          if (!m_control.ending()) end_game(TClock::now());
        }
        return;
      }
      drop(extra);
      return;
    case TEnd::broken:
      // Gone on with where it broke, as the main connection is; the first try at once.
      if (++extra->tries > m_max_tries) return drop(extra);
      extra->retry_at = TClock::now() + std::chrono::milliseconds(extra->tries > 1 ? 1000 : 0);
      return;
    case TEnd::busy:
    case TEnd::failed:
      // The server wants fewer connections: as many as are left, for the rest of the run.
      m_governor.turned_away(running_connections());
      m_turned_away = true;
      drop(extra);
      return;
    case TEnd::refused:
      m_refused = true;
      drop(extra);
      return;
    case TEnd::stalled:
    case TEnd::running:
      return;
  }
}

int TSegmentedTransfer::running_connections() const {
  int count = 1;  // the main one
  for (const TExtra& extra : m_extras)
    if (extra.link->running() || extra.retry_at) ++count;
  return count;
}

// Parts from other answers are joined only when a validator vouches that they are of one file.
bool TSegmentedTransfer::room_for_parts() const {
  return m_ranges && !m_refused && m_map.bounded() && !if_range_of(m_identity).empty();
}

bool TSegmentedTransfer::room_for_another() const {
  return room_for_parts() && m_map.length() - m_map.arrived() >= m_policy.min_remaining &&
         m_map.next_part(m_policy.min_part).has_value();
}

void TSegmentedTransfer::add_connection(std::optional<TByteRun> part, int reasks) {
  const bool on_trial = !part;
  if (!part) part = m_map.next_part(m_policy.min_part);
  if (!part) return;
  m_extras.emplace_back();
  const auto entry = std::prev(m_extras.end());
  TExtra& extra = *entry;
  extra.id = m_next_id++;
  extra.reasks = reasks;
  m_crawl.started(extra.id, TClock::now(), 0);
  // The sink and the end hold the entry itself, which the list keeps in place.
  extra.link = std::make_unique<TRangeConnection>(
      m_client, m_main_fetch.last_address(), m_identity,
      [this, &extra](std::int64_t offset, std::string_view bytes) {
        return extra_bytes(extra, offset, bytes);
      },
      [this, entry] { extra_ended(entry); });
  extra.link->set_stall_limit(m_stall);
  if (on_trial) m_governor.added(TClock::now(), m_map.arrived());
  start_extra(extra, *part);
}

void TSegmentedTransfer::tick() {
  const auto now = TClock::now();
  for (auto extra = m_extras.begin(); extra != m_extras.end();) {
    const auto here = extra++;
    if (here->retry_at && now >= *here->retry_at) resume(here);
  }
  if (m_control.ending()) return;
  ask_crawlers_again(now);
  end_game(now);

  // The governor: connections are added while the total rate rises with them.
  const std::int64_t remaining =
      m_map.bounded() ? m_map.length() - m_map.arrived() : std::int64_t{0};
  switch (m_governor.tick(now, m_map.arrived(), room_for_another(), remaining)) {
    case TRateGovernor::TStep::add:
      add_connection();
      return;
    case TRateGovernor::TStep::burst:
      while (running_connections() < m_governor.cap() && room_for_another()) add_connection();
      return;
    case TRateGovernor::TStep::drop:
      // No gain: the newest connections go, their bytes kept.
      while (!m_extras.empty() && running_connections() > m_governor.level())
        drop(std::prev(m_extras.end()));
      return;
    case TRateGovernor::TStep::keep:
      return;
  }
}

// A connection far slower than the others with much of its part left is cut, and its rest asked
// for again at once: a fresh request, which a server that holds back one answer may serve at full
// pace. Each connection is measured over its whole life, whatever parts it takes; the main one
// is measured too, also while it waits for the others, and only compared with.
void TSegmentedTransfer::ask_crawlers_again(TClock::time_point now) {
  if (m_extras.empty()) return;
  std::vector<TCrawlReading> readings{{0, m_main_delivered, 0}};
  for (const TExtra& extra : m_extras) {
    if (!extra.link->running() || !m_map.claimed(extra.claim)) continue;
    const TPartMap::TClaim& part = m_map.claim_of(extra.claim);
    readings.push_back({extra.id, extra.delivered_in_all, part.end - part.pos});
  }
  for (const int id : m_crawl.tick(now, readings)) {
    const auto crawler = std::find_if(m_extras.begin(), m_extras.end(),
                                      [id](const TExtra& extra) { return extra.id == id; });
    if (crawler == m_extras.end()) continue;
    const TPartMap::TClaim part = m_map.claim_of(crawler->claim);
    crawler->link->cut();
    crawler->link->start(part.pos, part.asked_end);
  }
}

// Nothing is left to take, and a connection has been silent a while with the rest of its part:
// that rest goes to a fresh connection, whose new request a server that sends in bursts, or holds
// back one answer, serves at once. The silent connection ends; the main one waits for the others.
void TSegmentedTransfer::end_game(TClock::time_point now) {
  if (!room_for_parts() || m_map.next_part(m_policy.min_part)) return;
  // A rest is asked again once its request is old enough and its connection silent long enough;
  // the soonest rest not yet due brings the end game back on time.
  std::optional<TClock::time_point> next_due;
  const auto worth_asking_again = [&](TClock::time_point began, TClock::time_point last,
                                      bool answered, int reasks, const TPartMap::TClaim& part) {
    if (part.pos >= part.end || reasks >= m_policy.end_game_reasks) return false;
    // Silence counts only once the answer has begun; until then the request is given a time
    // that doubles with each new ask of the same rest.
    const auto due = answered ? std::max(began + m_policy.end_game_after,
                                         std::max(began, last) + m_policy.end_game_silence)
                              : began + m_policy.end_game_after * (1 << reasks);
    if (now >= due) return true;
    next_due = std::min(next_due.value_or(due), due);
    return false;
  };
  // The largest such rest.
  std::list<TExtra>::iterator victim = m_extras.end();
  std::int64_t largest = 0;
  bool main_is_victim = false;
  if (m_main != 0 && m_map.claimed(m_main) && m_main_fetch.busy() &&
      running_connections() < m_governor.level() &&
      worth_asking_again(m_main_began, m_main_fetch.last_arrival(), m_main_answered, m_main_reasks,
                         main_part())) {
    largest = main_part().end - main_part().pos;
    main_is_victim = true;
  }
  for (auto extra = m_extras.begin(); extra != m_extras.end(); ++extra) {
    if (!extra->link->running() || !m_map.claimed(extra->claim)) continue;
    const TPartMap::TClaim& part = m_map.claim_of(extra->claim);
    if (part.end - part.pos > largest &&
        worth_asking_again(extra->link->began(), extra->link->last_arrival(),
                           extra->link->answered(), extra->reasks, part)) {
      largest = part.end - part.pos;
      victim = extra;
      main_is_victim = false;
    }
  }
  if (!main_is_victim && victim == m_extras.end()) {
    if (next_due)
      m_end_game.start(
          static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(*next_due - now).count()));
    return;
  }
  const TPartMap::TClaim rest = main_is_victim ? main_part() : m_map.claim_of(victim->claim);
  // The fresh claim takes the rest from the silent one, which ends where it stands.
  add_connection(TByteRun{rest.pos, rest.end},
                 1 + (main_is_victim ? m_main_reasks : victim->reasks));
  if (main_is_victim)
    m_main_fetch.cut_now();
  else
    drop(victim);
}

void TSegmentedTransfer::raise_failure() {
  if (const auto failure = m_failure) {
    m_failure = nullptr;
    std::rethrow_exception(failure);
  }
}

void TSegmentedTransfer::finish(bool stopped) {
  m_end_game.stop();
  m_first_pace.stop();
  m_ticker.stop();
  for (TExtra& extra : m_extras) extra.link->cut();
  m_extras.clear();
  if (m_map.arrived() == 0) return;
  // Parts beyond a hole stay with their record, for the next Start to go on with.
  if (stopped && m_map.arrived() <= in_order()) {
    const std::int64_t run = in_order();
    m_map.reset(m_map.length());
    m_map.mark({0, run});
    // The record says no more than the run before the file is cut to it, and stays true if
    // the program dies in between.
    m_tail_from = m_file.written();
    record_now();
    if (run < m_file.written()) m_file.truncate_to(run);
    m_tail_from = 0;
  }
  record_now();
}

void TSegmentedTransfer::record_now() {
  m_recorded_at = m_map.arrived();
  // One run from the first byte to the file's end is what the size alone says. Otherwise the
  // runs, and the tail: no write since the last hole went past the file's end, so every byte
  // from the tail's start to the end has arrived.
  const auto& runs = m_map.arrived_runs();
  const bool one_run = runs.size() == 1 && runs.front().from == 0 &&
                       runs.front().to == m_file.written() && m_tail_from <= m_file.written();
  m_record(m_identity, one_run ? TArrivedParts{} : TArrivedParts{m_tail_from, runs});
}

}  // namespace clipwell
