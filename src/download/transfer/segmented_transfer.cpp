#include "download/transfer/segmented_transfer.h"

#include <algorithm>

namespace clipwell {

namespace {

using TClock = std::chrono::steady_clock;

}  // namespace

TSegmentedTransfer::TSegmentedTransfer(THttpClient& client, TFetch& main, TJobControl& control,
                                       TTransferProgress& progress, TFileStream& file,
                                       const TStreamIdentity& identity,
                                       const TArrivedParts& arrived, TRecordWriter record,
                                       const TSegmentPolicy& policy,
                                       std::optional<std::chrono::seconds> stall, int max_tries)
    : m_client(client),
      m_main_fetch(main),
      m_control(control),
      m_progress(progress),
      m_policy(policy),
      m_stall(stall),
      m_max_tries(max_tries),
      m_parts(identity, arrived, file.written()),
      m_file(file, std::move(record), policy.record_every, arrived.tail_from,
             m_parts.map().arrived()),
      m_governor({policy.measure, policy.gain, policy.first_measure, policy.try_again},
                 policy.max_connections) {
  m_ticker.setInterval(25);
  m_crawl.started(m_main.id, TClock::now(), 0);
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
  m_main.claim = parts_map().claim(m_parts.first_gap(), map().length());
  m_main.reasks = 0;
}

std::optional<TPartMap::TClaim> TSegmentedTransfer::claim_next_main_part() {
  parts_map().release(m_main.claim);
  m_main.claim = 0;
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
    if (m_control.ending() || map().complete()) return std::nullopt;
    if (const auto part = map().next_part(m_policy.min_part)) {
      // Alone for good (the server turned the others away), it asks on to the file's end: a
      // range like the others' would look to such a server like one more connection.
      const bool alone = m_turned_away && m_governor.cap() == 1;
      m_main.claim = parts_map().claim(*part, alone ? map().length() : part->to);
      m_main.reasks = 0;
      return map().claim_of(m_main.claim);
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
  const bool fresh = map().arrived() == 0 && main_part().pos == 0;
  if (whole) {
    // The whole file from its first byte: the server ignores ranges, or the file changed.
    if (!fresh && !m_extras.empty()) return false;
    if (ranges_asked) m_refused = true;
    if (!fresh) start_over();
    m_parts.take_identity(answer);
    if (m_main.claim == 0 || !map().claimed(m_main.claim))
      m_main.claim = parts_map().claim({0, map().length()}, map().length());
    m_file.begin(m_parts, true);
  } else if (fresh) {
    // A part from the first byte, unasked: it is the file we begin.
    m_parts.take_identity(answer);
    m_file.begin(m_parts, false);
  } else if (!map().bounded() && answer.length >= 0) {
    // The rest of a stream whose length was not known: the part's answer names it.
    m_parts.take_length(answer.length);
    m_file.record(m_parts);
  }
  m_main_answered = true;
  if (ranges_accepted) m_ranges = true;
  // The first connection's pace is measured from its answer on, so that the others open as soon
  // as it is known.
  if (room_for_another() && m_governor.first_answer(TClock::now(), map().arrived()))
    m_first_pace.start();
  return true;
}

void TSegmentedTransfer::start_over() {
  m_extras.clear();
  m_parts.forget();
  m_main.claim = parts_map().claim({0, TPartMap::unbounded}, TPartMap::unbounded);
  m_file.empty();
  m_governor.start_over();
  m_crawl = TCrawlWatch();
  m_crawl.started(m_main.id, TClock::now(), m_main.delivered_in_all);
}

bool TSegmentedTransfer::write_part(TSlot& slot, std::string_view bytes) {
  const TPartMap::TClaim& part = map().claim_of(slot.claim);
  const std::size_t taken =
      static_cast<std::size_t>(std::clamp<std::int64_t>(part.end - part.pos, 0, bytes.size()));
  m_file.write(m_parts, part.pos, bytes.substr(0, taken));
  parts_map().advance(slot.claim, static_cast<std::int64_t>(taken));
  slot.delivered_in_all += static_cast<std::int64_t>(taken);
  m_file.wrote(m_parts);
  // Past its part, the bytes are another's; a range that ends with the part goes on to its end
  // and keeps the connection open for the next.
  return taken == bytes.size() && !(part.pos >= part.end && part.end < part.asked_end);
}

bool TSegmentedTransfer::write_main(std::string_view block) {
  const bool go_on = write_part(m_main, block);
  if (m_governor.measuring_first()) m_governor.first_block(TClock::now());
  return go_on;
}

bool TSegmentedTransfer::extra_bytes(TSlot& extra, std::int64_t offset, std::string_view bytes) {
  if (!extra.delivered && &extra == &m_extras.back())
    m_governor.trial_delivered(TClock::now(), map().arrived());
  extra.delivered = true;
  if (offset != map().claim_of(extra.claim).pos) return false;
  const bool go_on = write_part(extra, bytes);
  m_progress.on_work(map().arrived());
  return go_on;
}

void TSegmentedTransfer::start_extra(TSlot& extra, const TByteRun& part) {
  extra.claim = parts_map().claim(part, part.to);
  extra.link->start(part.from, part.to);
}

// The connection takes the next part when the level allows; false when it has none.
bool TSegmentedTransfer::next_for(TSlot& extra) {
  if (m_refused || m_control.ending() || running_connections() >= m_governor.level()) return false;
  const auto part = map().next_part(m_policy.min_part);
  if (!part) return false;
  start_extra(extra, *part);
  return true;
}

void TSegmentedTransfer::drop(TExtra extra) {
  extra->link->cut();
  if (map().claimed(extra->claim)) parts_map().release(extra->claim);
  if (std::next(extra) == m_extras.end()) m_governor.trial_gone();
  m_crawl.gone(extra->id);
  m_extras.erase(extra);
  // Its part is free again: the main connection may be waiting for one.
  wake();
}

void TSegmentedTransfer::extra_ended(TExtra extra) {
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
void TSegmentedTransfer::resume(TExtra extra) {
  extra->retry_at.reset();
  const TPartMap::TClaim part = map().claim_of(extra->claim);
  if (m_control.ending() || m_refused || part.pos >= part.end) return drop(extra);
  extra->link->start(part.pos, part.asked_end);
}

void TSegmentedTransfer::settle(TExtra extra) {
  using TEnd = TRangeConnection::TEnd;
  const TEnd end = extra->link->end();
  if (end == TEnd::stalled) {
    // No byte for too long: a break like any other, asked again at once.
    if (++extra->tries > m_max_tries) return drop(extra);
    return resume(extra);
  }
  if (extra->link->delivered() > 0) extra->tries = 0;
  switch (end) {
    case TEnd::whole:
    case TEnd::cut:
      return settle_done(extra);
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
      return drop(extra);
    case TEnd::refused:
      m_refused = true;
      return drop(extra);
    case TEnd::encoded:
      return ranges_come_encoded();
    case TEnd::stalled:
    case TEnd::running:
      return;
  }
}

// A request that ended by itself or by its own sink: a part that is in makes room for the next.
void TSegmentedTransfer::settle_done(TExtra extra) {
  const TPartMap::TClaim& part = map().claim_of(extra->claim);
  if (part.pos < part.end) return drop(extra);
  parts_map().release(extra->claim);
  m_file.record(m_parts);
  if (next_for(*extra)) return;
  m_crawl.gone(extra->id);
  m_extras.erase(extra);
  // Nothing left for it: a silent connection's rest may be worth a fresh one now.
  if (!m_control.ending()) end_game(TClock::now());
}

int TSegmentedTransfer::running_connections() const {
  int count = 1;  // the main one
  for (const TSlot& extra : m_extras)
    if (extra.link->running() || extra.retry_at) ++count;
  return count;
}

// Parts from other answers are joined only when a validator vouches that they are of one file.
bool TSegmentedTransfer::room_for_parts() const {
  return m_ranges && !m_refused && m_parts.joinable() && m_file.keeps_records();
}

bool TSegmentedTransfer::room_for_another() const {
  return room_for_parts() && map().length() - map().arrived() >= m_policy.min_remaining &&
         map().next_part(m_policy.min_part).has_value();
}

void TSegmentedTransfer::add_connection(std::optional<TByteRun> part, int reasks) {
  const bool on_trial = !part;
  if (!part) part = map().next_part(m_policy.min_part);
  if (!part) return;
  TSlot& extra = m_extras.emplace_back();
  const TExtra entry = std::prev(m_extras.end());
  extra.id = m_next_id++;
  extra.reasks = reasks;
  m_crawl.started(extra.id, TClock::now(), 0);
  // The sink and the end hold the entry itself, which the list keeps in place.
  extra.link = std::make_unique<TRangeConnection>(
      m_client, m_main_fetch.last_address(), m_parts.identity(),
      [this, &extra](std::int64_t offset, std::string_view bytes) {
        return extra_bytes(extra, offset, bytes);
      },
      [this, entry] { extra_ended(entry); });
  extra.link->set_stall_limit(m_stall);
  if (on_trial) m_governor.added(TClock::now(), map().arrived());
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
  const std::int64_t remaining = map().bounded() ? map().length() - map().arrived() : 0;
  switch (m_governor.tick(now, map().arrived(), room_for_another(), remaining)) {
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
  std::vector<TCrawlReading> readings{{m_main.id, m_main.delivered_in_all, 0}};
  for (const TSlot& extra : m_extras) {
    if (!extra.link->running() || !map().claimed(extra.claim)) continue;
    const TPartMap::TClaim& part = map().claim_of(extra.claim);
    readings.push_back({extra.id, extra.delivered_in_all, part.end - part.pos});
  }
  for (const int id : m_crawl.tick(now, readings)) {
    const auto crawler = std::find_if(m_extras.begin(), m_extras.end(),
                                      [id](const TSlot& extra) { return extra.id == id; });
    if (crawler == m_extras.end()) continue;
    const TPartMap::TClaim part = map().claim_of(crawler->claim);
    crawler->link->cut();
    crawler->link->start(part.pos, part.asked_end);
  }
}

// The main connection's rest may go to a fresh one: its request runs and a connection more is
// allowed.
bool TSegmentedTransfer::main_may_be_asked_again() {
  return m_main.claim != 0 && map().claimed(m_main.claim) && m_main_fetch.busy() &&
         running_connections() < m_governor.level();
}

// Nothing is left to take, and a connection has been silent a while with the rest of its part:
// that rest goes to a fresh connection, whose new request a server that sends in bursts, or holds
// back one answer, serves at once. The silent connection ends; the main one waits for the others.
void TSegmentedTransfer::end_game(TClock::time_point now) {
  if (!room_for_parts() || map().next_part(m_policy.min_part)) return;
  // A rest is asked again once its request is old enough and its connection silent long enough;
  // the soonest rest not yet due brings the end game back on time. The largest such rest goes.
  std::optional<TClock::time_point> next_due;
  TSlot* victim = nullptr;
  std::int64_t largest = 0;
  const auto consider = [&](TSlot& slot, const TRequestState& request) {
    const TPartMap::TClaim& part = map().claim_of(slot.claim);
    if (part.end - part.pos <= largest) return;
    if (part.pos >= part.end || slot.reasks >= m_policy.end_game_reasks) return;
    // Silence counts only once the answer has begun; until then the request is given a time
    // that doubles with each new ask of the same rest.
    const auto due =
        request.answered
            ? std::max(request.began + m_policy.end_game_after,
                       std::max(request.began, request.last_arrival) + m_policy.end_game_silence)
            : request.began + m_policy.end_game_after * (1 << slot.reasks);
    if (now < due) {
      next_due = std::min(next_due.value_or(due), due);
      return;
    }
    largest = part.end - part.pos;
    victim = &slot;
  };
  if (main_may_be_asked_again())
    consider(m_main, {m_main_began, m_main_fetch.last_arrival(), m_main_answered});
  for (TSlot& extra : m_extras)
    if (extra.link->running() && map().claimed(extra.claim))
      consider(extra, {extra.link->began(), extra.link->last_arrival(), extra.link->answered()});
  if (victim) return ask_again(*victim);
  if (next_due)
    m_end_game.start(
        static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(*next_due - now).count()));
}

// The fresh claim takes the rest from the silent connection, which ends where it stands.
void TSegmentedTransfer::ask_again(TSlot& slot) {
  const TPartMap::TClaim rest = map().claim_of(slot.claim);
  add_connection(TByteRun{rest.pos, rest.end}, 1 + slot.reasks);
  if (&slot == &m_main) return m_main_fetch.cut_now();
  drop(std::find_if(m_extras.begin(), m_extras.end(),
                    [&slot](const TSlot& extra) { return &extra == &slot; }));
}

void TSegmentedTransfer::ranges_come_encoded() {
  m_refused = m_ranges_encoded = true;
  // From the lowest part up, so that each part let go joins the claim below it, up to the main
  // connection's, whose request may reach on to the end.
  const auto position = [this](const TSlot& slot) {
    return map().claimed(slot.claim) ? map().claim_of(slot.claim).pos : TPartMap::unbounded;
  };
  while (!m_extras.empty())
    drop(std::min_element(m_extras.begin(), m_extras.end(), [&](const TSlot& a, const TSlot& b) {
      return position(a) < position(b);
    }));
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
  for (TSlot& extra : m_extras) extra.link->cut();
  m_extras.clear();
  if (map().arrived() == 0) return;
  // Parts beyond a hole stay with their record, for the next Start to go on with.
  if (stopped && map().arrived() <= in_order()) {
    const std::int64_t run = in_order();
    parts_map().reset(map().length());
    parts_map().mark({0, run});
    m_file.cut_to(m_parts, run);
  }
  m_file.record(m_parts);
}

}  // namespace clipwell
