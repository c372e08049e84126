// The transfer stage against a scripted server that breaks the stream in every way a network or
// a server can: the file must end up with exactly the bytes of one whole answer, or with what
// arrived and a message that says so, never with the parts of two different files.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <QTimer>

#include <atomic>

#include "download/file_stream.h"
#include "download/resume_record.h"
#include "failures.h"
#include "job/job.h"
#include "script_server.h"
#include "temp_folder.h"
#include "transfer_helpers.h"

namespace clipwell {
namespace {

using test::TConnection;
using test::TRangedBody;
using test::TRequest;
using test::TTestView;

const std::string a = test::bytes_of(200000, 7);
const std::string b = test::bytes_of(150000, 11);
const std::string a_tag = "\"a\"";
// Of a's length, other bytes: only a validator or the bytes themselves tell the two apart.
const std::string a2 = test::bytes_of(200000, 9);
// Without a validator a resume at 100000 asks again for the last 64 KiB it holds.
const std::string overlap_of_half = "bytes=" + std::to_string(100000 - 65536) + "-";
const TResumePolicy& quick = test::quick_retries;

TRangedBody of_a(std::size_t cut_at = std::string::npos) {
  TRangedBody served{a};
  served.etag = a_tag;
  served.cut_at = cut_at;
  return served;
}

// What a request asked for: its range and the validator it came with.
std::string asked(const TRequest& request) {
  std::string text = request.header("Range");
  if (request.has_header("If-Range")) text += " if " + request.header("If-Range");
  return text;
}

TEST(Transfer, BrokenStreamsEndWithTheBytesOfOneWholeAnswer) {
  using TScript = std::function<void(const TRequest&, TConnection&, int n)>;
  struct TCase {
    const char* name;
    std::string before;  // in the file at the start, recorded as the link's first half of a
    TScript script;      // the server's answer to its n-th request
    std::string expected;
    std::vector<std::string> asked;
    std::string failure{};  // none: the transfer ends well
  };
  const std::string rest_of_a = "bytes=100000- if " + a_tag;
  const TCase cases[] = {
      {"resets at a quarter, a half and three quarters of the body",
       {},
       [](auto& r, auto& c, int n) { serve_ranged(r, c, of_a(n < 3 ? 50000 * (n + 1) : -1)); },
       a,
       {"", "bytes=50000- if " + a_tag, rest_of_a, "bytes=150000- if " + a_tag}},
      {"a reset right after the headers",
       {},
       [](auto& r, auto& c, int n) { serve_ranged(r, c, of_a(n == 0 ? 0 : -1)); },
       a,
       {"", ""}},
      {"a stall in the middle of the body",
       {},
       [](auto& r, auto& c, int n) {
         TRangedBody served = of_a(n == 0 ? 100000 : -1);
         served.stall = true;
         serve_ranged(r, c, served);
       },
       a,
       {"", rest_of_a}},
      {"a server that ignores ranges",
       {},
       [](auto&, auto& c, int n) {
         c.send("HTTP/1.1 200 OK\r\nContent-Length: 200000\r\n\r\n" + a.substr(0, n ? -1 : 100000));
         c.close();
       },
       a,
       {"", overlap_of_half}},
      {"no validator, a break, and the same file again",
       {},
       [](auto& r, auto& c, int n) {
         TRangedBody served = of_a(n == 0 ? 100000 : -1);
         served.etag.clear();
         serve_ranged(r, c, served);
       },
       a,
       {"", overlap_of_half}},
      {"no validator, and a file that changed between the tries",
       {},
       [](auto& r, auto& c, int n) {
         TRangedBody served = n == 0 ? of_a(100000) : TRangedBody{a2};
         served.etag.clear();
         serve_ranged(r, c, served);
       },
       a2,
       {"", overlap_of_half, ""}},
      {"the same weak tag on a file that changed between the tries",
       {},
       [](auto& r, auto& c, int n) {
         TRangedBody served = n == 0 ? of_a(100000) : TRangedBody{a2};
         served.etag = "W/\"w1\"";
         serve_ranged(r, c, served);
       },
       a2,
       {"", overlap_of_half, ""}},
      {"a part that answers If-Range with no validator at all, of other bytes",
       {},
       [](auto& r, auto& c, int n) {
         if (n == 0) return serve_ranged(r, c, of_a(100000));
         if (n > 1) return serve_ranged(r, c, TRangedBody{a2, "\"a2\""});
         c.send(
             "HTTP/1.1 206 Partial Content\r\nContent-Range: bytes 100000-199999/200000\r\n"
             "Content-Length: 100000\r\n\r\n" +
             a2.substr(100000));
       },
       a2,
       {"", rest_of_a, ""}},
      {"a file that changed between the tries",
       {},
       [](auto& r, auto& c, int n) {
         if (n == 0) return serve_ranged(r, c, of_a(100000));
         serve_ranged(r, c, TRangedBody{b, "\"b\""});
       },
       b,
       {"", rest_of_a}},
      {"a changed file sent as a part although If-Range no longer matches",
       {},
       [](auto& r, auto& c, int n) {
         if (n == 0) return serve_ranged(r, c, of_a(100000));
         if (n == 1) {
           c.send(
               "HTTP/1.1 206 Partial Content\r\nContent-Range: bytes 100000-149999/150000\r\n"
               "ETag: \"b\"\r\nContent-Length: 50000\r\n\r\n" +
               b.substr(100000));
           return;
         }
         serve_ranged(r, c, TRangedBody{b, "\"b\""});
       },
       b,
       {"", rest_of_a, ""}},
      // Until the stream has answered, no time limit holds: the stall of one second starts
      // only with its first answer.
      {"a server that thinks before its first answer",
       {},
       [](auto& r, auto& c, int) {
         c.pause(std::chrono::milliseconds(1500));
         serve_ranged(r, c, of_a());
       },
       a,
       {""}},
      {"a part whose body runs on past the range it names",
       {},
       [](auto& r, auto& c, int n) {
         if (n == 0) return serve_ranged(r, c, of_a(100000));
         if (n == 1) {
           c.send(
               "HTTP/1.1 206 Partial Content\r\nContent-Range: bytes 100000-149999/200000\r\n"
               "ETag: " +
               a_tag + "\r\nContent-Length: 100000\r\n\r\n" + a.substr(100000, 50000) +
               std::string(50000, '\xee'));
           return;
         }
         serve_ranged(r, c, of_a());
       },
       a,
       {"", rest_of_a, "bytes=150000- if " + a_tag}},
      {"a first answer that holds only a part, unasked",
       {},
       [](auto& r, auto& c, int n) {
         if (n > 0) return serve_ranged(r, c, of_a());
         c.send("HTTP/1.1 206 Partial Content\r\nContent-Range: bytes 0-99999/200000\r\nETag: " +
                a_tag + "\r\nContent-Length: 100000\r\n\r\n" + a.substr(0, 100000));
       },
       a,
       {"", rest_of_a}},
      {"a 503 that asks to come back in a second",
       {},
       [](auto& r, auto& c, int n) {
         if (n == 1) return c.reply("503 Service Unavailable", "busy", {"Retry-After: 1"});
         serve_ranged(r, c, of_a(n == 0 ? 100000 : -1));
       },
       a,
       {"", rest_of_a, rest_of_a}},
      {"the kept half of an earlier run",
       a.substr(0, 100000),
       [](auto& r, auto& c, int) { serve_ranged(r, c, of_a()); },
       a,
       {rest_of_a}},
      {"a kept download that is whole already",
       a,
       [](auto& r, auto& c, int) { serve_ranged(r, c, of_a()); },
       a,
       {"bytes=200000- if " + a_tag}},
      {"tries that run out",
       {},
       [](auto& r, auto& c, int n) {
         if (n == 0) return serve_ranged(r, c, of_a(100000));
         c.close();
       },
       a.substr(0, 100000),
       {"", rest_of_a, rest_of_a},
       "The connection broke off at 98 Kb of 195 Kb and did not come back after 2 tries "
       "(Connection Closed Gracefully)"},
      {"a stream of unknown length whose rest comes in capped parts",
       {},
       [](auto& r, auto& c, int n) {
         if (n == 0) {
           c.send("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n" +
                  test::chunked({a.substr(0, 100000)}, false));
           return c.close();
         }
         if (n > 1) return serve_ranged(r, c, of_a());
         c.send(
             "HTTP/1.1 206 Partial Content\r\nContent-Range: bytes 34464-149999/200000\r\n"
             "Content-Length: 115536\r\n\r\n" +
             a.substr(34464, 115536));
       },
       a,
       {"", overlap_of_half, "bytes=" + std::to_string(150000 - 65536) + "-"}},
      // Asked plain, a part comes encoded all the same: the whole file comes over one request
      // without a range, which such a server sends plain.
      {"the kept half of an earlier run, from a server that encodes every part",
       a.substr(0, 100000),
       [](auto& r, auto& c, int) {
         TRangedBody served = of_a();
         if (r.has_header("Range")) served.content_encoding = "gzip";
         serve_ranged(r, c, served);
       },
       a,
       {rest_of_a, rest_of_a, ""}},
      {"a later answer that is a failure of its own",
       {},
       [](auto& r, auto& c, int n) {
         if (n == 0) return serve_ranged(r, c, of_a(100000));
         c.reply("404 Not Found", "gone");
       },
       a.substr(0, 100000),
       {"", rest_of_a},
       "HTTP/1.1 404 Not Found"},
  };
  for (const TCase& c : cases) {
    test::TTempFolder folder;
    const std::string path = (folder / "video.flv_").string();
    if (!c.before.empty()) {
      test::write_file(path, c.before);
      TFileStream kept(path, TFileStream::TCreate::resumable);
      ASSERT_TRUE(write_record(kept.descriptor(), {"link", {200000, a_tag, ""}, {}}));
    }
    std::atomic<int> requests{0};
    test::TScriptServer server([&](const TRequest& request, TConnection& connection) {
      c.script(request, connection, requests++);
    });
    TTestView view;
    TTransferProgress progress(view);
    auto client = make_session({}, nullptr);
    std::string failure;
    {
      TFileStream file(path, TFileStream::TCreate::resumable);
      try {
        TJobControl control;
        transfer_stream(*client, control, progress, server.url("/video"), "link", file, quick);
        EXPECT_TRUE(can_go_on(file)) << c.name;
      } catch (const TFailure& error) {
        failure = error.what();
      }
      const auto record = read_record(file.descriptor());
      ASSERT_TRUE(record) << c.name;
      EXPECT_EQ(record->link, "link") << c.name;
    }
    EXPECT_EQ(failure, c.failure) << c.name;
    const std::string got = test::read_file(path);
    EXPECT_TRUE(got == c.expected) << c.name << ": " << got.size() << " bytes";
    std::vector<std::string> asks;
    for (const TRequest& request : server.requests()) asks.push_back(asked(request));
    EXPECT_EQ(asks, c.asked) << c.name;
  }
}

// Breaks count only once the stream has answered: a connection that closes before the head of
// its first answer is whole is the failure itself, told at once in the client's own words for a
// connection that brought no answer, with nothing written and no other request.
TEST(Transfer, AConnectionClosedBeforeTheFirstAnswerFailsAtOnce) {
  const std::pair<const char*, std::string> cases[] = {
      {"nothing", ""},
      {"a status line", "HTTP/1.1 200 OK\r\n"},
      {"a status line and a length", "HTTP/1.1 200 OK\r\nContent-Length: 200000\r\n"},
      {"an interim answer", "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\n"},
  };
  for (const auto& item : cases) {
    // Named apart: the lambda below cannot capture a structured binding under clang 14.
    const char* const name = item.first;
    const std::string& sent = item.second;
    test::TScriptServer server([&](const TRequest&, TConnection& c) {
      c.send(sent);
      c.close();
    });
    TTestView view;
    TTransferProgress progress(view);
    auto client = make_session({}, nullptr);
    test::TTempFolder folder;
    TFileStream file((folder / "video.flv_").string(), TFileStream::TCreate::resumable);
    TJobControl control;
    EXPECT_EQ(test::failure_message([&] {
                transfer_stream(*client, control, progress, server.url("/video"), "link", file,
                                quick);
              }),
              "Connection Closed Gracefully.")
        << name;
    EXPECT_EQ(server.requests().size(), 1u) << name;
    EXPECT_EQ(file.written(), 0) << name;
    EXPECT_TRUE(view.notes.empty()) << name;
  }
}

TEST(Transfer, AKeptDownloadOfAnotherLinkStartsOver) {
  test::TTempFolder folder;
  const std::string path = (folder / "video.flv_").string();
  test::write_file(path, b.substr(0, 100000));
  {
    TFileStream kept(path, TFileStream::TCreate::resumable);
    ASSERT_TRUE(write_record(kept.descriptor(), {"another link", {200000, a_tag, ""}, {}}));
  }
  test::TScriptServer server([](const TRequest& r, TConnection& c) { serve_ranged(r, c, of_a()); });
  TTestView view;
  TTransferProgress progress(view);
  auto client = make_session({}, nullptr);
  TFileStream file(path, TFileStream::TCreate::resumable);
  TJobControl control;
  transfer_stream(*client, control, progress, server.url("/video"), "link", file, quick);
  EXPECT_TRUE(test::read_file(path) == a);
  ASSERT_EQ(server.requests().size(), 1u);
  EXPECT_FALSE(server.requests()[0].has_header("Range"));
}

// A download cut to nothing to start over is a new file at its name, never the old one emptied
// (some file systems refuse to write to that again): without the old record, still held by the
// stream's lock so that no other job takes it, and written from its first byte.
TEST(FileStream, CutToNothingTheNameHoldsANewFileThatTheStreamStillHolds) {
  test::TTempFolder folder;
  test::write_file(folder / "clip.flv_", a);
  const TSaveFolder save_folder(folder.str());
  TFileStream download(save_folder, "clip.flv_", TFileStream::TCreate::resumable);
  ASSERT_EQ(download.written(), static_cast<std::int64_t>(a.size()));
  ASSERT_TRUE(write_record(download.descriptor(), {"http://link", {200000, a_tag, {}}, {}}));
  // Held open, the old file keeps its inode, which a new file therefore cannot be given.
  const int old = ::open((folder / "clip.flv_").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(old, 0);
  struct stat before {};
  ASSERT_EQ(::fstat(old, &before), 0);

  download.truncate_to(0);
  EXPECT_EQ(download.written(), 0);
  struct stat after {};
  ASSERT_EQ(::stat((folder / "clip.flv_").c_str(), &after), 0);
  EXPECT_NE(after.st_ino, before.st_ino) << "the old file was emptied in place";
  EXPECT_EQ(after.st_size, 0);
  ASSERT_EQ(::fstat(old, &before), 0);
  EXPECT_EQ(before.st_size, static_cast<off_t>(a.size())) << "the old file was emptied";
  ::close(old);
  EXPECT_TRUE(download.stands());
  EXPECT_FALSE(read_record(download.descriptor()));
  EXPECT_NO_THROW(test::failure_of<TFileBusy>([&] {
    TFileStream second(save_folder, "clip.flv_", TFileStream::TCreate::resumable);
  })) << "another job took the new file";
  download.write(b);
  download.close();
  EXPECT_TRUE(test::read_file(folder / "clip.flv_") == b);
  EXPECT_EQ(folder.names(), std::set<std::string>{"clip.flv_"});
}

TEST(Transfer, TheWaitSaysSoAndStopEndsItWithoutAnotherRequest) {
  // The first try after the break gets nothing, the second a 503 that asks for half a minute.
  std::atomic<int> tries{0};
  test::TScriptServer server([&tries](const TRequest& r, TConnection& c) {
    if (!r.has_header("Range")) return serve_ranged(r, c, of_a(100000));
    if (tries++ == 0) return c.close();
    c.reply("503 Service Unavailable", "busy", {"Retry-After: 30"});
  });
  struct TStopView : TTestView {
    TJobControl control;
    void show_note(const std::string& text) override {
      TTestView::show_note(text);
      if (text.find("try 3") != std::string::npos) control.stop();
    }
  } view;
  TTransferProgress progress(view);
  auto client = make_session({}, nullptr);
  test::TTempFolder folder;
  TFileStream file((folder / "video.flv_").string());
  transfer_stream(
      *client, view.control, progress, server.url("/video"), "link", file,
      {10, {std::chrono::milliseconds(1500)}, std::chrono::seconds(60), std::chrono::seconds(30)});
  // The wait of 1.5 s counts down from 2 s; how many of its seconds a busy machine shows
  // between is its own affair, but never one that goes up.
  ASSERT_GE(view.notes.size(), 2u);
  EXPECT_EQ(view.notes.front(), "Retry in 2 s (try 2 of 10)");
  EXPECT_EQ(view.notes.back(), "Retry in 30 s (try 3 of 10)");
  const std::vector<std::string> counted(view.notes.begin(), view.notes.end() - 1);
  for (std::size_t i = 1; i < counted.size(); ++i)
    EXPECT_EQ(counted[i], "Retry in 1 s (try 2 of 10)") << i;
  // The count comes back once the transfer has ended.
  EXPECT_EQ(view.size_text, "  98 Kb of 195 Kb");
  EXPECT_EQ(server.requests().size(), 3u);
  EXPECT_EQ(file.written(), 100000);
}

// Whatever the transfer waits for, Stop ends the wait at once: long before a wait of a minute
// could end by itself, and without another request.
TEST(Transfer, StopEndsEveryKindOfWaitAtOnce) {
  using TReady = std::function<bool(const TTestView&, std::size_t requests, std::int64_t written)>;
  struct TCase {
    const char* name;
    std::function<void(const TRequest&, TConnection&)> script;
    TReady ready;  // the transfer is in the wait
  };
  const TCase cases[] = {
      {"an answer that never comes", [](const TRequest&, TConnection& c) { c.stall(); },
       [](const TTestView&, std::size_t requests, std::int64_t) { return requests == 1; }},
      {"a body that falls silent",
       [](const TRequest& r, TConnection& c) {
         TRangedBody served = of_a(100000);
         served.stall = true;
         serve_ranged(r, c, served);
       },
       [](const TTestView&, std::size_t, std::int64_t written) { return written == 100000; }},
      {"the wait between tries",
       [](const TRequest& r, TConnection& c) {
         if (!r.has_header("Range")) return serve_ranged(r, c, of_a(100000));
         c.reply("503 Service Unavailable", "busy", {"Retry-After: 60"});
       },
       [](const TTestView& view, std::size_t, std::int64_t) {
         return !view.notes.empty() && view.notes.back().starts_with("Retry in 60 s");
       }},
  };
  const TResumePolicy patient{
      10, {std::chrono::seconds(60)}, std::chrono::seconds(60), std::chrono::seconds(60)};
  for (const TCase& c : cases) {
    test::TScriptServer server(c.script);
    TTestView view;
    TTransferProgress progress(view);
    TJobControl control;
    auto client = make_session({}, &control.ending_signal());
    test::TTempFolder folder;
    TFileStream file((folder / "video.flv_").string());
    std::size_t requests_at_stop = 0;
    std::chrono::steady_clock::time_point stopped;
    QTimer poll;
    QObject::connect(&poll, &QTimer::timeout, [&] {
      if (!c.ready(view, server.requests().size(), file.written())) return;
      poll.stop();
      requests_at_stop = server.requests().size();
      stopped = std::chrono::steady_clock::now();
      control.stop();
    });
    poll.start(5);
    const TTransferOutcome outcome =
        transfer_stream(*client, control, progress, server.url("/video"), "link", file, patient);
    ASSERT_TRUE(control.stop_clicked()) << c.name;
    EXPECT_LT(std::chrono::steady_clock::now() - stopped, std::chrono::seconds(30)) << c.name;
    EXPECT_TRUE(outcome.stopped) << c.name;
    EXPECT_EQ(server.requests().size(), requests_at_stop) << c.name;
  }
}

TEST(Transfer, ContentRangesAndRetryAfterAreReadStrictly) {
  EXPECT_EQ(parse_content_range("bytes 100-199/1000")->first, 100);
  EXPECT_EQ(parse_content_range("bytes 100-199/*")->total, -1);
  EXPECT_EQ(parse_content_range("bytes */1000")->total, 1000);
  for (const char* bad : {"bytes 100-99/1000", "bytes 0-1000/1000", "items 0-1/2", "bytes -1-2/3",
                          "bytes */*", "bytes 1-2", ""})
    EXPECT_FALSE(parse_content_range(bad)) << bad;
  EXPECT_EQ(parse_retry_after(" 7 "), std::chrono::seconds(7));
  EXPECT_EQ(parse_retry_after("Thu, 01 Jan 1970 00:00:00 GMT"), std::chrono::seconds(0));
  EXPECT_FALSE(parse_retry_after("soon"));
}

}  // namespace
}  // namespace clipwell
