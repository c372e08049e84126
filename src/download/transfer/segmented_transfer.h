#pragma once
// The parts of a stream fetched over several connections at once, for servers that hold each
// connection to a set rate. The main connection (the resumable transfer's) fetches its part;
// extra connections fetch later parts with ranges, each written at its own offset. A connection
// is added only while the total rate rises with it, never more than four to the host, and one
// that the server turns away goes and leaves its bytes. The parts' bookkeeping (TStreamParts) and
// the file with its record (TPartFile) are the pool's own; every connection, the main one too,
// writes through the same path. Everything runs on the caller's thread through the session's
// multi handle, driven by the thread's event loop.

#include <chrono>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <optional>
#include <string>

#include <QTimer>

#include "download/file_stream.h"
#include "download/job_control.h"
#include "download/progress.h"
#include "download/resume_record.h"
#include "download/transfer/crawl_watch.h"
#include "download/transfer/part_file.h"
#include "download/transfer/part_map.h"
#include "download/transfer/range_connection.h"
#include "download/transfer/rate_governor.h"
#include "download/transfer/stream_parts.h"
#include "event/local_wait.h"
#include "http/fetch.h"
#include "http/http_client.h"

namespace clipwell {

struct TSegmentPolicy {
  // Connections to the host, the main one included.
  int max_connections = 4;
  // In the end game, when nothing is left to take, the rest of a part whose connection has
  // been silent this long, after a request of at least end_game_after, goes to a fresh one.
  std::chrono::milliseconds end_game_silence{25};
  std::chrono::milliseconds end_game_after{500};
  // A request whose answer has not begun is no silent one until end_game_after has passed, and
  // twice as long for each time its rest was asked again already; a rest is asked again at most
  // this often, so that a server slow to answer every range is not asked without end.
  int end_game_reasks = 3;
  // Fewer bytes left than this are not worth another connection: at 1 MiB/s from a server
  // 100 ms away, the two round trips a new connection takes to answer eat most of the gain.
  std::int64_t min_remaining = 512 << 10;
  // No part is split into halves smaller than this.
  std::int64_t min_part = 128 << 10;
  // The first connection's own pace is measured over this long from its answer; then the other
  // connections open at once, unless that pace came without pauses and brings the rest within a
  // second.
  std::chrono::milliseconds first_measure{20};
  // The total rate is measured over this long before and after connections are added; a
  // connection stays when the rate rose by the factor gain. After the burst, as many stay as the
  // first pace fits into the total rate, and a burst that brings no rise goes after a fifth of
  // the window; a gain of 1 or less keeps every one.
  std::chrono::milliseconds measure{500};
  double gain = 1.2;
  // Once settled, another connection is tried after this long, in case the server's pace
  // changed.
  std::chrono::milliseconds try_again{10000};
  // The record of arrived parts is renewed at least this often, in bytes.
  std::int64_t record_every = 4 << 20;
};

// The connections of a stream fetched in parts, the main one among them: each fetches the part it
// claims of the stream's parts and writes it into the part file, and the pool decides when
// connections come and go.
class TSegmentedTransfer {
 public:
  // main: the main connection's fetch. arrived: what the file already holds of identity's file,
  // as its record says.
  TSegmentedTransfer(THttpClient& client, TFetch& main, TJobControl& control,
                     TTransferProgress& progress, TFileStream& file,
                     const TStreamIdentity& identity, const TArrivedParts& arrived,
                     TRecordWriter record, const TSegmentPolicy& policy,
                     std::optional<std::chrono::seconds> stall, int max_tries);
  ~TSegmentedTransfer();
  TSegmentedTransfer(const TSegmentedTransfer&) = delete;
  TSegmentedTransfer& operator=(const TSegmentedTransfer&) = delete;

  const TPartMap& map() const { return m_parts.map(); }
  std::int64_t arrived() const { return map().arrived(); }
  // The bytes from the first up to the first missing one.
  std::int64_t in_order() const { return std::min(map().first_missing(), m_file.written()); }
  const TStreamIdentity& identity() const { return m_parts.identity(); }

  // The main connection's part: the first one of a run claims from the first missing byte (even
  // none, when all is in); later ones wait, while the extra connections go on, for a part to
  // take.
  // None when all has arrived or the job is ending.
  void claim_first_main_part();
  std::optional<TPartMap::TClaim> claim_next_main_part();
  // The main connection's part as it stands now.
  const TPartMap::TClaim& main_part() const { return map().claim_of(m_main.claim); }
  bool main_part_done() const;

  // The main connection sends a request.
  void main_request_begins() {
    m_main_began = std::chrono::steady_clock::now();
    m_main_answered = false;
  }
  // The main connection's answer: a 206 continues its part; a 200 is the whole file from its
  // first byte, which starts everything over unless nothing has arrived. ranges_accepted: the
  // server says so ("Accept-Ranges: bytes") or answered a range.
  // False when it means starting over while other connections run: that must wait until the
  // main connection's request is over, for libcurl takes no handle away from inside its calls.
  bool take_main_answer(const TStreamIdentity& answer, bool whole, bool ranges_asked,
                        bool ranges_accepted);
  // Empties the file and forgets every part, for an answer of another file.
  void start_over();
  // A 416 for the whole length: all is in when the bytes up to total are.
  bool complete_at(std::int64_t total) { return m_parts.complete_at(total); }
  // Writes a block of the main connection's answer; false when its part is done and it should
  // be cut.
  bool write_main(std::string_view block);

  // Governs the connections; a timer calls it twenty times a second while the transfer runs,
  // never from inside libcurl's own calls.
  void tick();
  // The server encodes its answers to ranges even when asked for the plain bytes: the first
  // connection goes on alone, as with a server that does no ranges for us. The extra connections
  // go, and their parts are the main one's again, which its request reads on into where it
  // reaches; its next requests ask for no range.
  void ranges_come_encoded();
  bool ranges_encoded() const { return m_ranges_encoded; }

  // Raises a failure that came up inside an extra connection (a full disk).
  void raise_failure();
  // The end of the transfer: every connection ends, and the record says which parts arrived.
  // Stopped with nothing beyond the first missing byte, the file is cut there.
  void finish(bool stopped);

 private:
  // A connection as the pool sees it, the main one or an extra one (with a link of its own).
  struct TSlot {
    int id = 0;  // for the crawl watch; the main connection is 0
    TPartMap::TId claim = 0;
    std::int64_t delivered_in_all = 0;
    int reasks = 0;  // how often the rest it fetches was asked again before
    std::unique_ptr<TRangeConnection> link;
    int tries = 0;
    std::optional<std::chrono::steady_clock::time_point> retry_at;
    bool delivered = false;  // a body byte came since it was added
  };
  using TExtra = std::list<TSlot>::iterator;
  // How a connection's request stands, for the end game.
  struct TRequestState {
    std::chrono::steady_clock::time_point began;
    std::chrono::steady_clock::time_point last_arrival;
    bool answered = false;
  };
  TPartMap& parts_map() { return m_parts.map(); }
  // Writes what of bytes lies in the slot's part, at its position; false when the connection
  // should stop reading.
  bool write_part(TSlot& slot, std::string_view bytes);
  bool extra_bytes(TSlot& extra, std::int64_t offset, std::string_view bytes);
  void ask_crawlers_again(std::chrono::steady_clock::time_point now);
  void end_game(std::chrono::steady_clock::time_point now);
  bool main_may_be_asked_again();
  void extra_ended(TExtra extra);
  void settle(TExtra extra);
  void settle_done(TExtra extra);
  void resume(TExtra extra);
  void govern();
  void wake();
  void start_extra(TSlot& extra, const TByteRun& part);
  bool next_for(TSlot& extra);
  void drop(TExtra extra);
  void ask_again(TSlot& slot);
  int running_connections() const;
  // Another connection could be added, as far as the server and the parts left go.
  // Ranges of a file whose validator vouches for its parts, and not refused.
  bool room_for_parts() const;
  bool room_for_another() const;
  // Another connection, on trial with the governor; or, given a part, one that takes it over
  // in place of a silent one.
  void add_connection(std::optional<TByteRun> part = std::nullopt, int reasks = 0);

  THttpClient& m_client;
  TFetch& m_main_fetch;
  TJobControl& m_control;
  TTransferProgress& m_progress;
  TSegmentPolicy m_policy;
  std::optional<std::chrono::seconds> m_stall;  // none: no limit
  int m_max_tries;

  TStreamParts m_parts;
  TPartFile m_file;
  TSlot m_main;  // the main connection, whose requests are the resumable transfer's
  std::list<TSlot> m_extras;
  std::exception_ptr m_failure;
  QTimer m_ticker;
  QTimer m_first_pace;              // ends the first connection's measure on time
  QTimer m_end_game;                // asks a silent connection's rest again on time
  TLocalWait* m_waiting = nullptr;  // the wait for a part of the main connection's

  bool m_ranges = false;          // the server answers ranges
  bool m_refused = false;         // it answered one with something else: no more ranges
  bool m_ranges_encoded = false;  // it encodes its answers to ranges, asked plain or not
  TRateGovernor m_governor;
  // Finds a connection far slower than the others, whose rest is then asked for again.
  TCrawlWatch m_crawl;
  int m_next_id = 1;
  bool m_turned_away = false;  // the server answered a connection with 429, 503 or a refusal
  // When the main connection's request began, and whether its answer has begun.
  std::chrono::steady_clock::time_point m_main_began{};
  bool m_main_answered = false;
};

}  // namespace clipwell
