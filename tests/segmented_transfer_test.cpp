// A stream fetched in parts over several connections: against a scripted server that holds
// each connection back, turns extra connections away, or refuses ranges. Whatever
// happens, the file holds exactly the bytes of the one answer, checked by a hash; a Stop keeps
// the bytes up to the first missing one; and the record tells the next Start which parts are in.

#include <gtest/gtest.h>

#include <QByteArray>
#include <QCoreApplication>
#include <QTimer>

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <set>

#include "download/file_stream.h"
#include "download/resume_record.h"
#include "download/transfer/range_connection.h"
#include "event/local_wait.h"
#include "job/job.h"
#include "script_server.h"
#include "temp_folder.h"
#include "transfer_helpers.h"

namespace clipwell {
namespace {

using test::TConnection;
using test::TRangedBody;
using test::TRequest;

// 64-bit FNV-1a: a file that differs anywhere gets another value.
std::uint64_t hash_of(std::string_view bytes) {
  std::uint64_t hash = 14695981039346656037ull;
  for (const char c : bytes) hash = (hash ^ static_cast<unsigned char>(c)) * 1099511628211ull;
  return hash;
}

const std::string body = test::bytes_of(3 << 20, 13);

// Parts worth splitting at these small sizes, and every connection that is added stays: when
// one is worth adding is the governor's concern, followed on a clock of its own in its tests.
TResumePolicy in_parts() {
  TResumePolicy policy{
      3, {std::chrono::milliseconds(1)}, std::chrono::seconds(60), std::chrono::seconds(5)};
  policy.segments.min_remaining = 512 << 10;
  policy.segments.min_part = 64 << 10;
  policy.segments.measure = std::chrono::milliseconds(1);
  policy.segments.gain = 0;
  return policy;
}

// Each connection held to at most some 1.6 MB/s, so that the stream lasts long enough for the
// extra connections to come; a busy machine only makes it last longer.
TRangedBody held_back(std::string_view bytes = body) {
  TRangedBody served{bytes};
  served.pause = std::chrono::milliseconds(10);
  return served;
}

// The main connection (the one without a closed range) holds at the gate early in its part,
// so that the file surely has a hole while later parts come.
constexpr std::size_t gate_at = 192 << 10;
TRangedBody main_held_at(const std::shared_ptr<test::TGate>& gate, const TRequest& request);

// A range with both ends, as only the extra connections and a main one between parts ask.
bool closed_range(const TRequest& request) {
  const std::string range = request.header("Range");
  return !range.empty() && range.back() != '-';
}

struct TRun {
  std::string file;
  std::vector<TRequest> requests;
  int connections = 0;
  std::optional<TResumeRecord> record;
  TTransferOutcome outcome;
  std::vector<std::string> notes;
};

// watch sees the job's control and the download's path at every display of the count. With a
// proxy's user name and password, the server is the proxy too.
TRun fetch(const test::TScriptServer::THandler& script,
           const std::function<void(TJobControl&, const std::string&)>& watch = nullptr,
           const TResumePolicy& policy = in_parts(),
           const std::optional<std::pair<std::string, std::string>>& proxy = std::nullopt) {
  test::TTempFolder folder;
  const std::string path = (folder / "video.flv_").string();
  test::TScriptServer server(script);
  test::TTestView view;
  TTransferProgress progress(view);
  TJobControl control;
  if (watch) view.on_progress = [&](const std::string&) { watch(control, path); };
  TProxyInputs via;
  if (proxy) via = {true, "127.0.0.1", std::to_string(server.port()), proxy->first, proxy->second};
  auto client = make_session(via, nullptr);
  TRun run;
  {
    TFileStream file(path, TFileStream::TCreate::resumable);
    run.outcome =
        transfer_stream(*client, control, progress, server.url("/video"), "link", file, policy);
    run.record = read_record(file.descriptor());
  }
  run.file = test::read_file(path);
  run.requests = server.requests();
  run.connections = server.connections();
  run.notes = view.notes;
  return run;
}

TRangedBody main_held_at(const std::shared_ptr<test::TGate>& gate, const TRequest& request) {
  TRangedBody served = held_back();
  if (!closed_range(request)) {
    served.gate = gate;
    served.gate_at = gate_at;
  }
  return served;
}

// Runs the wait until it is quit, at most bound; false when the bound ended it. The timer is the
// test's own, so that it goes with the test.
bool run_within(TLocalWait& wait, std::chrono::seconds bound) {
  bool out_of_time = false;
  QTimer limit;
  limit.setSingleShot(true);
  QObject::connect(&limit, &QTimer::timeout, [&] {
    out_of_time = true;
    wait.quit();
  });
  limit.start(bound);
  wait.run();
  return !out_of_time;
}

TEST(SegmentedTransfer, LaterPartsComeOverMoreConnectionsAndTheFileIsExact) {
  const TRun run =
      fetch([](const TRequest& r, TConnection& c) { serve_ranged(r, c, held_back()); });
  EXPECT_EQ(hash_of(run.file), hash_of(body));
  EXPECT_EQ(run.file.size(), body.size());
  EXPECT_GT(run.connections, 1);
  EXPECT_LE(run.connections, 4 + 1);  // four at once; one more to follow a cut main connection
  const auto ranged = std::count_if(run.requests.begin(), run.requests.end(), closed_range);
  EXPECT_GE(ranged, 1);
  for (const TRequest& request : run.requests) {
    if (closed_range(request)) {
      EXPECT_EQ(request.header("If-Range"), "\"v1\"");
    }
  }
  ASSERT_TRUE(run.record);
  EXPECT_EQ(run.record->arrived, TArrivedParts{});  // whole: its size says it all
}

TEST(SegmentedTransfer, ServersThatTurnExtraConnectionsAwayStillGiveTheExactBytes) {
  // The extra connections each case's server has seen; every case starts from none.
  std::atomic<int> extra{0};
  struct TCase {
    const char* name;
    test::TScriptServer::THandler script;
  };
  const TCase cases[] = {
      {"a server that answers every range with the whole body",
       [](const TRequest& r, TConnection& c) {
         TRangedBody served = held_back();
         served.ranges = false;
         serve_ranged(r, c, served);
       }},
      {"a server that sends every part in chunks",
       [](const TRequest& r, TConnection& c) {
         TRangedBody served = held_back();
         served.chunked = r.has_header("Range");
         serve_ranged(r, c, served);
       }},
      {"a server that answers extra connections with 503",
       [](const TRequest& r, TConnection& c) {
         if (closed_range(r)) return c.reply("503 Service Unavailable", "busy");
         serve_ranged(r, c, held_back());
       }},
      {"a server that answers extra connections with 429",
       [](const TRequest& r, TConnection& c) {
         if (closed_range(r)) return c.reply("429 Too Many Requests", "slow down");
         serve_ranged(r, c, held_back());
       }},
      {"a server that lets two connections through and turns the third away",
       [&extra](const TRequest& r, TConnection& c) {
         if (closed_range(r) && extra++ >= 1) return c.reply("503 Service Unavailable", "busy");
         serve_ranged(r, c, held_back());
       }},
      {"a server that answers extra ranges with parts that carry no validator",
       [](const TRequest& r, TConnection& c) {
         TRangedBody served = held_back();
         if (closed_range(r)) served.etag.clear();
         serve_ranged(r, c, served);
       }},
      {"an extra connection cut half-way through its part",
       [&extra](const TRequest& r, TConnection& c) {
         TRangedBody served = held_back();
         if (closed_range(r) && extra++ == 0)
           served.cut_at = std::stoull(r.header("Range").substr(6)) + 40000;
         serve_ranged(r, c, served);
       }},
  };
  for (const TCase& c : cases) {
    extra = 0;
    const TRun run = fetch(c.script);
    EXPECT_EQ(hash_of(run.file), hash_of(body)) << c.name;
    EXPECT_EQ(run.file.size(), body.size()) << c.name;
    // An extra connection was tried, and the server's answer to it was heard.
    EXPECT_GE(std::count_if(run.requests.begin(), run.requests.end(), closed_range), 1) << c.name;
  }
}

// Parts of several answers are joined only where a strong tag or a date vouches that they are
// of one file; a weak tag disclaims that, and no validator says nothing.
TEST(SegmentedTransfer, ExtraConnectionsComeOnlyWhenAValidatorVouchesForTheBytes) {
  struct TCase {
    const char* name;
    std::string etag;
    std::string last_modified;
    std::string if_range;  // empty: no extra connection may come
  };
  const std::string date = "Tue, 15 Dec 2026 10:00:00 GMT";
  const TCase cases[] = {
      {"no validator", "", "", ""},
      {"a weak tag", "W/\"w1\"", "", ""},
      {"a modification date", "", date, date},
      {"a weak tag and a modification date", "W/\"w1\"", date, date},
  };
  for (const TCase& c : cases) {
    const TRun run = fetch([&c](const TRequest& r, TConnection& connection) {
      TRangedBody served = held_back();
      served.etag = c.etag;
      served.last_modified = c.last_modified;
      serve_ranged(r, connection, served);
    });
    EXPECT_EQ(hash_of(run.file), hash_of(body)) << c.name;
    const auto ranged = std::count_if(run.requests.begin(), run.requests.end(), closed_range);
    if (c.if_range.empty()) {
      EXPECT_EQ(ranged, 0) << c.name;
      EXPECT_EQ(run.connections, 1) << c.name;
    } else {
      EXPECT_GE(ranged, 1) << c.name;
    }
    for (const TRequest& request : run.requests) {
      if (closed_range(request)) {
        EXPECT_EQ(request.header("If-Range"), c.if_range) << c.name;
      }
    }
  }
}

TEST(SegmentedTransfer, StopInTheMiddleKeepsEveryPartThatArrivedWithItsRecord) {
  std::atomic<int> extras{0};
  const auto gate = std::make_shared<test::TGate>();
  const TRun run = fetch(
      [&](const TRequest& r, TConnection& c) {
        if (closed_range(r)) ++extras;
        serve_ranged(r, c, main_held_at(gate, r));
      },
      // Stopped once a later part has begun to come while the main connection is held: the file
      // has a hole. The cut connection lets the gate go.
      [&](TJobControl& control, const std::string& path) {
        std::error_code error;
        if (std::filesystem::file_size(path, error) > gate_at && !error) control.stop();
      });
  ASSERT_GT(extras, 0);
  EXPECT_FALSE(gate->is_open());
  EXPECT_TRUE(run.outcome.stopped);
  // The bytes in order end before the first later part's beginning; more arrived beyond it.
  std::int64_t first_later = static_cast<std::int64_t>(body.size());
  for (const TRequest& request : run.requests)
    if (closed_range(request))
      first_later =
          std::min<std::int64_t>(first_later, std::stoll(request.header("Range").substr(6)));
  EXPECT_GT(run.outcome.in_order, 0);
  EXPECT_LE(run.outcome.in_order, first_later);
  EXPECT_GT(run.outcome.arrived, run.outcome.in_order);
  // The record vouches for the bytes in order and for each later part, and they are the body's.
  ASSERT_TRUE(run.record);
  ASSERT_FALSE(run.record->arrived.runs.empty());
  std::vector<TByteRun> runs = run.record->arrived.runs;
  runs.push_back({run.record->arrived.tail_from, static_cast<std::int64_t>(run.file.size())});
  std::vector<bool> vouched(run.file.size());
  for (const TByteRun& part : runs) {
    if (part.from >= part.to) continue;
    std::fill(vouched.begin() + part.from, vouched.begin() + part.to, true);
    const auto from = static_cast<std::size_t>(part.from);
    const auto size = static_cast<std::size_t>(part.to - part.from);
    EXPECT_TRUE(std::string_view(run.file).substr(from, size) ==
                std::string_view(body).substr(from, size))
        << part.from << " to " << part.to;
  }
  EXPECT_EQ(std::count(vouched.begin(), vouched.end(), true), run.outcome.arrived);
}

// The main connection breaks while the extra ones bring their parts, and the server turns its
// next requests away with 429: it backs off try after try on its own count, however many bytes
// the other connections bring meanwhile, and goes on once it is let in.
TEST(SegmentedTransfer, EachConnectionBacksOffOnItsOwn) {
  const auto gate = std::make_shared<test::TGate>();
  const std::string resumed = "bytes=" + std::to_string(gate_at + 16384) + "-";
  std::atomic<int> refused{0};
  TResumePolicy policy = in_parts();
  policy.max_tries = 10;
  const TRun run = fetch(
      [&](const TRequest& r, TConnection& c) {
        // The main connection breaks once an extra one is under way.
        if (closed_range(r)) gate->open();
        if (r.header("Range").starts_with(resumed) && refused++ < 3) {
          // Meanwhile the extra connections bring bytes.
          c.pause(std::chrono::milliseconds(100));
          return c.reply("429 Too Many Requests", "slow down");
        }
        TRangedBody served = main_held_at(gate, r);
        if (!r.has_header("Range")) served.cut_at = gate_at + served.block;
        serve_ranged(r, c, served);
      },
      nullptr, policy);
  EXPECT_EQ(hash_of(run.file), hash_of(body));
  EXPECT_GE(refused, 4);
  std::vector<std::string> tries;
  for (const std::string& note : run.notes)
    if (const auto at = note.find("(try "); at != std::string::npos)
      tries.push_back(note.substr(at));
  const std::vector<std::string> backoff{"(try 2 of 10)", "(try 3 of 10)", "(try 4 of 10)"};
  EXPECT_EQ(tries, backoff);
}

// An extra connection reads an answer's head through the same cap as the main one: trailer lines
// without end after its part are cut once they pass it.
TEST(SegmentedTransfer, AnExtraConnectionCutsTrailersThatNeverEnd) {
  std::atomic<std::size_t> trailers{0};
  constexpr std::size_t endless = 64 << 20;
  test::TScriptServer server([&](const TRequest&, TConnection& c) {
    c.send(
        "HTTP/1.1 206 Partial Content\r\nContent-Range: bytes 0-99/3145728\r\nETag: \"v1\"\r\n"
        "Transfer-Encoding: chunked\r\n\r\n" +
        test::chunked({body.substr(0, 100)}, false) + "0\r\n");
    const std::string line = "X-Pad: " + std::string(1000, 'p') + "\r\n";
    while (trailers < endless && c.send(line)) trailers += line.size();
  });
  auto client = make_session({}, nullptr);
  std::string got;
  TLocalWait wait;
  TRangeConnection link(
      *client, server.url("/video"), {static_cast<std::int64_t>(body.size()), "\"v1\"", ""},
      [&](std::int64_t, std::string_view bytes) {
        got.append(bytes);
        return true;
      },
      [&] { wait.quit(); });
  link.start(0, 100);
  // Bounded: without the cap, libcurl keeps every line and this would take many minutes.
  ASSERT_TRUE(run_within(wait, std::chrono::seconds(60)))
      << "the connection still read trailers after a minute";
  EXPECT_EQ(link.end(), TRangeConnection::TEnd::failed);
  EXPECT_EQ(got, body.substr(0, 100));
  // What the sockets hold on their way (some megabytes on loopback) is far below what the
  // server would have sent.
  EXPECT_LT(trailers, endless / 4) << trailers;
}

// An extra connection whose answer falls silent ends stalled once its stall limit passes, with
// the bytes that came; its end is told once, from the event loop, and its owner may let it go
// right there.
TEST(SegmentedTransfer, ARangeThatFallsSilentEndsStalledAndItsOwnerMayLetItGoWhenTold) {
  test::TScriptServer server([&](const TRequest&, TConnection& c) {
    c.send(
        "HTTP/1.1 206 Partial Content\r\nContent-Range: bytes 0-99/3145728\r\nETag: \"v1\"\r\n"
        "Content-Length: 100\r\n\r\n" +
        body.substr(0, 40));
    c.stall();
  });
  auto client = make_session({}, nullptr);
  std::string got;
  TLocalWait wait;
  int told = 0;
  std::optional<TRangeConnection::TEnd> end;
  std::unique_ptr<TRangeConnection> link;
  link = std::make_unique<TRangeConnection>(
      *client, server.url("/video"),
      TStreamIdentity{static_cast<std::int64_t>(body.size()), "\"v1\"", ""},
      [&](std::int64_t, std::string_view bytes) {
        got.append(bytes);
        return true;
      },
      [&] {
        ++told;
        end = link->end();
        link.reset();
        wait.quit();
      });
  link->set_stall_limit(std::chrono::seconds(1));
  link->start(0, 100);
  ASSERT_TRUE(run_within(wait, std::chrono::seconds(60))) << "the silent range never ended";
  EXPECT_EQ(end, TRangeConnection::TEnd::stalled);
  EXPECT_EQ(got, body.substr(0, 40));
  EXPECT_FALSE(link);
  // Whatever was still posted for the connection finds it gone, and tells nothing more.
  QCoreApplication::processEvents();
  EXPECT_EQ(told, 1);
}

// The first range of each extra connection crawls, a byte a second after its first 64 KiB, which
// no stall limit sees; any later request is served at the full pace. Parts too small to split
// again leave the crawlers' rests to them, unless a crawler is asked again for its rest.
TEST(SegmentedTransfer, AConnectionFarSlowerThanTheOthersIsAskedAgain) {
  const std::string large = test::bytes_of(6 << 20, 19);
  std::atomic<int> first_ranges{0};
  TResumePolicy policy = in_parts();
  policy.segments.min_part = 1 << 20;
  const auto started = std::chrono::steady_clock::now();
  const TRun run = fetch(
      [&](const TRequest& r, TConnection& c) {
        TRangedBody served = held_back(large);
        if (closed_range(r) && first_ranges++ < 3) {
          served.cut_at = std::stoull(r.header("Range").substr(6)) + (64 << 10);
          served.drip = std::chrono::seconds(1);
        }
        serve_ranged(r, c, served);
      },
      // Bounded: a crawler left alone would take days.
      [&](TJobControl& control, const std::string&) {
        if (std::chrono::steady_clock::now() - started > std::chrono::seconds(90)) control.stop();
      },
      policy);
  EXPECT_FALSE(run.outcome.stopped);
  EXPECT_TRUE(hash_of(run.file) == hash_of(large));
  EXPECT_GT(first_ranges, 3);
}

// The end game: the main connection falls silent with the rest of its part while the others
// have taken everything else. That rest goes to a fresh connection, long before a stall limit
// would end the silent one; the main connection's gate never opens.
TEST(SegmentedTransfer, TheRestOfASilentConnectionGoesToAFreshOneAtTheEnd) {
  const auto gate = std::make_shared<test::TGate>();
  TResumePolicy policy = in_parts();
  policy.stall = std::chrono::seconds(600);
  const TRun run =
      fetch([&](const TRequest& r, TConnection& c) { serve_ranged(r, c, main_held_at(gate, r)); },
            nullptr, policy);
  EXPECT_FALSE(gate->is_open());
  EXPECT_TRUE(hash_of(run.file) == hash_of(body));
  // A fresh connection asked for the rest from where the main one stood.
  const std::string rest = "bytes=" + std::to_string(gate_at) + "-";
  const auto asked_again = std::count_if(
      run.requests.begin(), run.requests.end(),
      [&](const TRequest& r) { return closed_range(r) && r.header("Range").starts_with(rest); });
  EXPECT_EQ(asked_again, 1);
}

TEST(SegmentedTransfer, AKeptDownloadWithHolesGoesOnWithTheMissingPartsOnly) {
  // An earlier run left the first 100000 bytes, a part in the middle, and a tail that a
  // connection was writing when the program was killed: its size shows how far it came.
  test::TTempFolder folder;
  const std::string path = (folder / "video.flv_").string();
  std::string kept = body.substr(0, 1500000);
  std::fill(kept.begin() + 100000, kept.begin() + 600000, '\0');
  std::fill(kept.begin() + 900000, kept.begin() + 1200000, '\0');
  test::write_file(path, kept);
  {
    TFileStream file(path, TFileStream::TCreate::resumable);
    const TArrivedParts arrived{1200000, {{0, 100000}, {600000, 900000}}};
    ASSERT_TRUE(
        write_record(file.descriptor(),
                     {"link", {static_cast<std::int64_t>(body.size()), "\"v1\"", ""}, arrived}));
  }
  test::TScriptServer server(
      [](const TRequest& r, TConnection& c) { serve_ranged(r, c, TRangedBody{body}); });
  test::TTestView view;
  TTransferProgress progress(view);
  auto client = make_session({}, nullptr);
  {
    TFileStream file(path, TFileStream::TCreate::resumable);
    TResumePolicy policy = in_parts();
    policy.segments.max_connections = 1;
    TJobControl control;
    transfer_stream(*client, control, progress, server.url("/video"), "link", file, policy);
  }
  EXPECT_EQ(hash_of(test::read_file(path)), hash_of(body));
  std::vector<std::string> asked;
  for (const TRequest& request : server.requests()) asked.push_back(request.header("Range"));
  const std::vector<std::string> missing{"bytes=100000-", "bytes=900000-1199999", "bytes=1500000-"};
  EXPECT_EQ(asked, missing);
}

// Whenever the program might be killed, what its record vouches for has arrived: a hole that a
// later part leaves behind is never counted as video.
TEST(SegmentedTransfer, TheRecordNeverVouchesForBytesThatDidNotArrive) {
  int checked_with_holes = 0;
  // The main connection holds until the record has been checked while it vouched for parts.
  const auto gate = std::make_shared<test::TGate>();
  const TRun run = fetch(
      [&](const TRequest& r, TConnection& c) { serve_ranged(r, c, main_held_at(gate, r)); },
      [&](TJobControl&, const std::string& path) {
        const int fd = ::open(path.c_str(), O_RDONLY);
        const auto record = read_record(fd);
        std::string file(static_cast<std::size_t>(std::max<off_t>(::lseek(fd, 0, SEEK_END), 0)),
                         '\0');
        file.resize(static_cast<std::size_t>(
            std::max<ssize_t>(::pread(fd, file.data(), file.size(), 0), 0)));
        ::close(fd);
        if (!record) return;
        std::vector<TByteRun> vouched = record->arrived.runs;
        vouched.push_back({record->arrived.tail_from, static_cast<std::int64_t>(file.size())});
        for (const TByteRun& run : vouched) {
          const auto from = static_cast<std::size_t>(run.from);
          const auto to = std::min(static_cast<std::size_t>(run.to), file.size());
          if (from >= to) continue;
          EXPECT_TRUE(std::string_view(file).substr(from, to - from) ==
                      std::string_view(body).substr(from, to - from))
              << "bytes " << from << " to " << to << " of " << file.size();
        }
        if (!record->arrived.runs.empty() && ++checked_with_holes >= 3) gate->open();
      });
  EXPECT_GT(checked_with_holes, 0);
  EXPECT_EQ(hash_of(run.file), hash_of(body));
}

// The file changes on the server while later parts come: the parts under way end, and the file
// is the new one, whole, never a mix. The main connection holds at its gate until the change,
// then breaks, so that its next answer surely comes from the new file.
TEST(SegmentedTransfer, AFileThatChangesWhileInPartsEndsAsTheNewFileWhole) {
  const std::string changed = test::bytes_of(2 << 20, 17);
  const auto gate = std::make_shared<test::TGate>();
  std::atomic<int> ranges{0};
  std::atomic<bool> replaced{false};
  const TRun run = fetch([&](const TRequest& r, TConnection& c) {
    if (closed_range(r) && ranges++ >= 2) replaced = true;
    if (replaced) {
      gate->open();
      TRangedBody served = held_back(changed);
      served.etag = "\"v2\"";
      return serve_ranged(r, c, served);
    }
    TRangedBody served = main_held_at(gate, r);
    if (served.gate) served.cut_at = gate_at + served.block;
    serve_ranged(r, c, served);
  });
  EXPECT_TRUE(replaced);
  EXPECT_EQ(hash_of(run.file), hash_of(changed));
  EXPECT_EQ(run.file.size(), changed.size());
}

// Servers whose answers to closed ranges begin only after 0.55 to 0.95 s, a different wait for each
// (from a fixed sequence, so that every run sees the same), as a server far away or busy with a
// cache miss does. The end game must neither take a connection whose answer has not begun for a
// silent one without end, nor take the cut of such a request for the end of its part.
TEST(SegmentedTransfer, RangesWhoseAnswersBeginLateEndWithTheExactBytesInFewRequests) {
  std::atomic<int> requests{0};
  std::set<std::string> parts;
  std::mutex parts_mutex;
  // Past this many requests the run is cut short, so that an end game without end fails here
  // instead of holding the suite.
  constexpr int guard = 150;
  TJobControl* running = nullptr;
  QTimer guarding;
  QObject::connect(&guarding, &QTimer::timeout, [&] {
    if (running && requests >= guard) running->stop();
  });
  guarding.start(20);
  const TRun run = fetch(
      [&](const TRequest& r, TConnection& c) {
        const int n = requests++;
        TRangedBody served = held_back();
        if (closed_range(r)) served.head_delay = std::chrono::milliseconds(550 + (n * 379) % 401);
        if (closed_range(r)) {
          const std::lock_guard lock(parts_mutex);
          parts.insert(r.header("Range"));
        }
        serve_ranged(r, c, served);
      },
      [&](TJobControl& control, const std::string&) { running = &control; });
  ASSERT_LT(requests.load(), guard) << "the end game asked again without end";
  EXPECT_FALSE(run.outcome.stopped);
  EXPECT_EQ(run.file.size(), body.size());
  EXPECT_EQ(hash_of(run.file), hash_of(body)) << "bytes that never arrived were taken as in";
  // Each rest is asked again a few times at most.
  EXPECT_LE(run.requests.size(), 4 * parts.size() + 2);
}

// The main connection, done with its part, asks for half the rest of a slower one, and that
// answer is slow to begin; the slower one ends its shortened part meanwhile, so the end game takes
// the main request, cut before its answer, for a silent one. Its cut is no end of the transfer:
// the rest comes over a fresh connection, and the file is exact.
TEST(SegmentedTransfer, AMainRequestCutBeforeItsAnswerLeavesItsRestToAFreshConnection) {
  TResumePolicy policy = in_parts();
  policy.segments.max_connections = 2;
  std::atomic<int> to_the_end{0};  // closed ranges that end with the body
  std::atomic<int> late{0};        // answers slow to begin
  const std::string last = "-" + std::to_string(body.size() - 1);
  const TRun run = fetch(
      [&](const TRequest& r, TConnection& c) {
        TRangedBody served = held_back();
        const std::string range = r.header("Range");
        // The main connection's later part asks on to the end; the first range is the extra's.
        const bool later_part = !range.empty() && !closed_range(r) && range != "bytes=0-";
        if (later_part || (closed_range(r) && range.ends_with(last) && to_the_end++ > 0)) {
          ++late;
          served.head_delay = std::chrono::milliseconds(1500);
        } else if (closed_range(r)) {
          served.pause = std::chrono::milliseconds(20);  // the extra connection, at half pace
        }
        serve_ranged(r, c, served);
      },
      nullptr, policy);
  EXPECT_EQ(run.file.size(), body.size());
  EXPECT_EQ(hash_of(run.file), hash_of(body));
  // The main connection's late answer was asked for again.
  EXPECT_GE(late.load(), 2);
}

// Every connection of a transfer, the extra ones too, gives the proxy the user name and password
// exactly as typed, "%41" and all.
TEST(SegmentedTransfer, EveryConnectionGivesTheProxyTheCredentialsAsTyped) {
  const std::string password = "p@ss:w/rd%41 &?x";
  const std::string expected =
      "Basic " + QByteArray::fromStdString("alice:" + password).toBase64().toStdString();
  const TRun run = fetch(
      [&](const TRequest& r, TConnection& c) {
        if (r.header("Proxy-Authorization") != expected)
          return c.reply("407 Proxy Authentication Required", "",
                         {"Proxy-Authenticate: Basic realm=\"proxy\""});
        serve_ranged(r, c, held_back());
      },
      nullptr, in_parts(), std::pair<std::string, std::string>{"alice", password});
  EXPECT_EQ(run.file.size(), body.size());
  EXPECT_EQ(hash_of(run.file), hash_of(body));
  EXPECT_GE(std::count_if(run.requests.begin(), run.requests.end(), closed_range), 1);
  for (const TRequest& request : run.requests) {
    EXPECT_EQ(request.header("Proxy-Authorization"), expected) << request.header("Range");
  }
}

// A server that encodes its answers although nothing asked for it: the encoded bytes never go
// into the file. The part is asked again for the plain bytes, which such a server sends when
// asked; ranges encoded all the same leave the rest to the first connection alone, and a whole
// answer encoded all the same gives no video.
TEST(SegmentedTransfer, EncodedAnswersAreNeverWrittenAndAreAskedAgainPlain) {
  const auto plain_asked = [](const TRequest& r) {
    return r.header("Accept-Encoding") == "identity";
  };
  struct TCase {
    const char* name;
    bool whole_encoded;   // the first answer, of the whole file
    bool ranges_encoded;  // the answers to closed ranges
    bool always;          // encoded even when the plain bytes are asked for
  };
  for (const TCase& item :
       {TCase{"whole answer", true, false, false}, TCase{"every range", false, true, false},
        TCase{"all of them", true, true, false},
        // The first connection alone goes on to the end.
        TCase{"every range, even asked plain", false, true, true}}) {
    SCOPED_TRACE(item.name);
    const TRun run = fetch([&](const TRequest& r, TConnection& c) {
      TRangedBody served = held_back();
      const bool encoded = closed_range(r) ? item.ranges_encoded : item.whole_encoded;
      if (encoded && (item.always || !plain_asked(r))) served.content_encoding = "gzip";
      serve_ranged(r, c, served);
    });
    EXPECT_EQ(run.file.size(), body.size());
    EXPECT_EQ(hash_of(run.file), hash_of(body));
    EXPECT_TRUE(std::any_of(run.requests.begin(), run.requests.end(), plain_asked));
    // Only a connection that was sent encoded bytes asks for the plain ones.
    EXPECT_FALSE(plain_asked(run.requests.front()));
  }

  // Encoded even when asked plain, from the first answer on: no video, and nothing of it kept.
  test::TTempFolder folder;
  const std::string path = (folder / "video.flv_").string();
  test::TScriptServer server([](const TRequest& r, TConnection& c) {
    TRangedBody served{body};
    served.content_encoding = "br, gzip";
    serve_ranged(r, c, served);
  });
  test::TTestView view;
  TTransferProgress progress(view);
  TJobControl control;
  auto client = make_session({}, nullptr);
  TFileStream file(path, TFileStream::TCreate::resumable);
  try {
    transfer_stream(*client, control, progress, server.url("/video"), "link", file, in_parts());
    ADD_FAILURE() << "an encoded stream was taken";
  } catch (const TFailure& failure) {
    EXPECT_EQ(std::string(failure.what()),
              "The server sent the video encoded (br, gzip) although it was not asked to");
  }
  EXPECT_EQ(file.written(), 0);
  EXPECT_EQ(server.requests().size(), 2u);
}

}  // namespace
}  // namespace clipwell
