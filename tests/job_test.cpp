// The download job as the user runs it: the real window on the offscreen platform, its proxy
// pointed at the fake video site, message boxes answered by the test.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QKeyEvent>
#include <QTimer>
#include <algorithm>
#include <atomic>
#include <csignal>
#include <random>

#include "app/main_unit.h"
#include "dialogs.h"
#include "download/file_stream.h"
#include "download/resume_record.h"
#include "download/room.h"
#include "fake_site.h"
#include "fat_mount.h"
#include "form_setup.h"
#include "job/job.h"
#include "media.h"
#include "process.h"
#include "resolve/ytdlp.h"
#include "script_server.h"
#include "temp_folder.h"
#include "transfer_helpers.h"
#include "ytdlp_stand_ins.h"

namespace clipwell {
namespace {

using test::TFakeSite;
using test::TFakeSiteOptions;

const std::string youtube_link = "http://www.youtube.com/watch?v=sKx4Ve2xq7E";
const std::string google_link = "http://video.google.com/videoplay?docid=-3081525830317295062";

using test::quick_retries;

std::string video_bytes(std::size_t size) { return test::bytes_of(size); }

// The video holds at a gate half-way until the test opens it: a job surely in the middle of
// its transfer.
TFakeSiteOptions held_half_way(std::size_t size) {
  TFakeSiteOptions options;
  options.video = video_bytes(size);
  options.gate = std::make_shared<test::TGate>();
  options.gate_at = size / 2;
  return options;
}

struct TJobFixture : ::testing::Test {
  test::TTempFolder folder;
  test::TBoxAnswerer boxes;
  T_mainForm form;

  TJobFixture() {
    form.resume_policy = quick_retries;
    // A second's silence is no break here: on a busy machine a connection can be silent that
    // long, and its retry would change what the tests count. A test of the stall sets its own.
    form.resume_policy.stall = std::chrono::seconds(60);
  }

  // Points the proxy at the site and starts a job for the link.
  void start(const TFakeSite& site, const std::string& link, int format = 0) {
    test::fill_in(form, site, folder.str(), link);
    form.AviALComboBox->setCurrentIndex(format);
    form.StartAdvToolButton->click();
  }

  void expect_idle() {
    EXPECT_TRUE(form.StartAdvToolButton->isEnabled());
    EXPECT_TRUE(form.LinkAdvEdit->isEnabled());
    EXPECT_FALSE(form.StopButton->isEnabled());
  }

  std::string size_text() const { return form.MainStatusBar->size_panel()->text().toStdString(); }

  // Later parts come over more connections at these small sizes, and every connection that is
  // added stays: when one is worth adding is the governor's concern.
  void fetch_in_parts() {
    form.resume_policy.segments.min_remaining = 512 << 10;
    form.resume_policy.segments.min_part = 64 << 10;
    form.resume_policy.segments.measure = std::chrono::milliseconds(1);
    form.resume_policy.segments.gain = 0;
  }

  // Runs act once the download holds the bytes up to the site's gate, then opens the gate: in
  // the middle of the transfer, however busy the machine.
  std::unique_ptr<QTimer> during_transfer(const TFakeSiteOptions& site, const std::string& download,
                                          std::function<void()> act) {
    auto timer = std::make_unique<QTimer>();
    QObject::connect(timer.get(), &QTimer::timeout, [this, &site, download, act, t = timer.get()] {
      std::error_code error;
      if (std::filesystem::file_size(folder / download, error) == site.gate_at && !error) {
        t->stop();
        act();
        site.gate->open();
      }
    });
    timer->start(2);
    return timer;
  }
};

TEST_F(TJobFixture, YoutubeLinkLandsAsTheTargetFile) {
  TFakeSiteOptions options;
  options.video = video_bytes(1500000);
  TFakeSite site(options);
  start(site, "  " + youtube_link + " ", 2);

  EXPECT_TRUE(boxes.shown().empty());
  EXPECT_EQ(folder.names(), std::set<std::string>{"Clip live.flv"});
  EXPECT_EQ(test::read_file(folder / "Clip live.flv"), options.video);
  // The finished video carries nothing of the download it was: no record of where it came from.
  const int video = ::open((folder / "Clip live.flv").c_str(), O_RDONLY);
  EXPECT_FALSE(read_record(video));
  ::close(video);
  expect_idle();
  EXPECT_EQ(form.MainStatusBar->gauge()->position(), 100);
  EXPECT_EQ(size_text(), "  1.50 Mb of 1.50 Mb");

  // The token address, with the cookie that the title page set, on every connection: how many
  // the transfer opens depends on the pace it measures.
  const auto streams =
      site.requests_to("http://www.youtube.com/get_video.php?video_id=sKx4Ve2xq7E&t=");
  ASSERT_FALSE(streams.empty());
  for (const auto& stream : streams) {
    EXPECT_EQ(stream.target,
              "http://www.youtube.com/get_video.php?video_id=sKx4Ve2xq7E&t=vjVQa1PpcFM");
    EXPECT_EQ(stream.header("Cookie"), "VISITOR_INFO1_LIVE=k3y");
  }
}

TEST_F(TJobFixture, YoutubeWithoutTokenFallsBackToTheCache) {
  TFakeSiteOptions options;
  options.video = video_bytes(50000);
  options.token_redirect = false;
  options.title_page_missing = true;  // and the name comes from the link
  TFakeSite site(options);
  start(site, youtube_link, 2);
  EXPECT_TRUE(boxes.shown().empty());
  EXPECT_EQ(folder.names(), std::set<std::string>{"sKx4Ve2xq7E.flv"});
  EXPECT_EQ(
      site.requests_to(
              "http://cache.googlevideo.com/get_video?video_id=sKx4Ve2xq7E&origin=youtube.com")
          .size(),
      1u);
}

TEST_F(TJobFixture, GoogleVideoLinkLandsAsTheTargetFile) {
  TFakeSiteOptions options;
  options.video = video_bytes(300000);
  options.chunked = true;  // no announced size: the gauge stays where the job put it
  // A cookie filed under video.google.com alone.
  options.google_title_cookie = "GV=t1";
  TFakeSite site(options);
  start(site, google_link, 2);
  EXPECT_EQ(folder.names(), std::set<std::string>{"Clip live.flv"});
  EXPECT_EQ(test::read_file(folder / "Clip live.flv"), options.video);
  const auto streams = site.requests_to(
      "http://vp.video.google.com/videodownload?version=0&secureurl=" + options.secure_url +
      "&sigh=" + options.signature);
  ASSERT_EQ(streams.size(), 1u);
  // The title page's cookie reaches the download host, a subdomain of the host that set it.
  EXPECT_EQ(streams[0].header("Cookie"), "GV=t1");
  EXPECT_EQ(size_text(), "");
  EXPECT_EQ(form.MainStatusBar->gauge()->position(), 100);
}

TEST_F(TJobFixture, LinksWithBlanksAreRequestedWithTheBlanksEncoded) {
  struct TCase {
    std::string link;
    std::string title_request;
    std::string resolution_request;
  };
  const TCase cases[] = {
      {"http://www.youtube.com/watch?v=sKx4 Ve2xq7E",
       "http://www.youtube.com/watch?v=sKx4%20Ve2xq7E", "http://www.youtube.com/v/sKx4Ve2xq7E"},
      {"http://video.google.com/videoplay?docid=-30815 25830317295062",
       "http://video.google.com/videoplay?docid=-30815%2025830317295062",
       "http://video.google.com/videohosted?docid=-30815%2025830317295062"},
  };
  for (const TCase& c : cases) {
    TFakeSiteOptions options;
    options.video = video_bytes(1000);
    TFakeSite site(options);
    start(site, c.link, 2);
    EXPECT_TRUE(boxes.shown().empty()) << c.link;
    // The title page answered, so the file bears its title, not the link's characters.
    EXPECT_EQ(folder.names(), std::set<std::string>{"Clip live.flv"}) << c.link;
    EXPECT_TRUE(test::read_file(folder / "Clip live.flv") == options.video) << c.link;
    ASSERT_FALSE(site.requests().empty()) << c.link;
    EXPECT_EQ(site.requests()[0].target, c.title_request);
    EXPECT_EQ(site.requests_to(c.resolution_request).size(), 1u) << c.link;
    std::filesystem::remove(folder / "Clip live.flv");
  }
}

TEST_F(TJobFixture, TheLastCountShowsAlsoWhenTheTransferFails) {
  // The body stops at 200000 of the 1000000 bytes it announced: the transfer fails, and the
  // size panel shows what arrived, not an earlier frame.
  test::TScriptServer server([](const test::TRequest&, test::TConnection& c) {
    c.send("HTTP/1.1 200 OK\r\nContent-Length: 1000000\r\n\r\n" + video_bytes(200000));
    c.close();
  });
  auto client = make_session({}, nullptr);
  TFileStream file((folder / "cut.flv_").string());
  TTransferProgress progress(form);
  TJobControl control;
  EXPECT_THROW(transfer_stream(*client, control, progress, server.url("/video"), "link", file,
                               quick_retries),
               TFailure);
  EXPECT_EQ(size_text(), "  195 Kb of 1.00 Mb");
  EXPECT_EQ(form.MainStatusBar->gauge()->position(), 20);
}

TEST_F(TJobFixture, StopDuringTheTransferKeepsWhatArrived) {
  const TFakeSiteOptions options = held_half_way(2000000);
  TFakeSite site(options);
  // Stop is pressed once the transfer shows progress; the cut connection lets the gate go.
  QTimer poll;
  QObject::connect(&poll, &QTimer::timeout, [&] {
    if (form.MainStatusBar->gauge()->position() > 0 && form.StopButton->isEnabled())
      form.StopButton->click();
  });
  poll.start(10);
  start(site, youtube_link, 2);
  poll.stop();

  EXPECT_EQ(folder.names(), std::set<std::string>{"Clip live.flv"});
  const std::string kept = test::read_file(folder / "Clip live.flv");
  EXPECT_GT(kept.size(), 0u);
  EXPECT_LE(kept.size(), options.gate_at);
  EXPECT_EQ(kept, options.video.substr(0, kept.size()));
  EXPECT_FALSE(options.gate->is_open());
  EXPECT_EQ(size_text(),
            "  " + format_size(static_cast<std::int64_t>(kept.size())) + " of 2.00 Mb");
  // The gauge keeps the share that arrived; it does not claim the whole video.
  EXPECT_EQ(form.MainStatusBar->gauge()->position(),
            progress_percent(static_cast<std::int64_t>(kept.size()), 2000000));
  EXPECT_LT(form.MainStatusBar->gauge()->position(), 100);
  EXPECT_TRUE(boxes.shown().empty());
  expect_idle();
}

// Stop while later parts have come over other connections beyond a hole that a held connection
// leaves: the video is made of the bytes before the first hole, and the download stays whole with
// its record, so that the next Start fetches only what is missing.
TEST_F(TJobFixture, StopWithPartsBeyondAHoleKeepsTheDownloadForTheNextStart) {
  const TFakeSiteOptions options = held_half_way(3000000);
  TFakeSite site(options);
  fetch_in_parts();
  // A held rest is never asked again, nor is its silence a break: the hole stays until Stop,
  // whatever the machine's pace.
  form.resume_policy.segments.end_game_after = std::chrono::hours(1);
  form.resume_policy.stall = std::nullopt;
  const std::string download = (folder / "Clip live.flv_").string();
  // Stop is pressed once the download's record names parts beyond a hole.
  const auto parts_beyond_a_hole = [&] {
    const int fd = ::open(download.c_str(), O_RDONLY);
    if (fd < 0) return false;
    const auto record = read_record(fd);
    ::close(fd);
    return record && !record->arrived.runs.empty();
  };
  QTimer poll;
  QObject::connect(&poll, &QTimer::timeout, [&] {
    if (form.StopButton->isEnabled() && parts_beyond_a_hole()) form.StopButton->click();
  });
  poll.start(5);
  start(site, youtube_link, 2);
  poll.stop();

  EXPECT_TRUE(boxes.shown().empty());
  EXPECT_EQ(folder.names(), (std::set<std::string>{"Clip live.flv", "Clip live.flv_"}));
  const std::string video = test::read_file(folder / "Clip live.flv");
  ASSERT_GT(video.size(), 0u);
  ASSERT_LT(video.size(), options.video.size());
  EXPECT_TRUE(video == options.video.substr(0, video.size()));
  const int fd = ::open(download.c_str(), O_RDONLY);
  const auto record = read_record(fd);
  ::close(fd);
  ASSERT_TRUE(record);
  ASSERT_FALSE(record->arrived.runs.empty());
  const std::string outcome = form.MainStatusBar->outcome().toStdString();
  EXPECT_TRUE(outcome.starts_with("Saved the first " +
                                  format_size(static_cast<std::int64_t>(video.size())) +
                                  " of 3.00 Mb as Clip live.flv. "))
      << outcome;
  EXPECT_NE(outcome.find("The partial download is kept as \"" + download +
                         "\"; press Start again to go on from there"),
            std::string::npos)
      << outcome;
  // The gauge shows what the video holds, not all that arrived, and the size panel says that the
  // rest waits for the next Start.
  EXPECT_EQ(form.Gauge->position(),
            progress_percent(static_cast<std::int64_t>(video.size()),
                             static_cast<std::int64_t>(options.video.size())));
  EXPECT_EQ(size_text(), "  The rest is kept for Start");
  expect_idle();

  // The next Start replaces the short video with the whole one, from the missing parts only.
  options.gate->open();
  const std::string streams = "http://www.youtube.com/get_video.php?video_id=sKx4Ve2xq7E&t=";
  const std::size_t asked_before = site.requests_to(streams).size();
  boxes.queue(QMessageBox::Yes);
  start(site, youtube_link, 2);
  EXPECT_EQ(folder.names(), std::set<std::string>{"Clip live.flv"});
  EXPECT_TRUE(test::read_file(folder / "Clip live.flv") == options.video);
  const auto asked = site.requests_to(streams);
  ASSERT_GT(asked.size(), asked_before);
  for (std::size_t i = asked_before; i < asked.size(); ++i) {
    const std::string range = asked[i].header("Range");
    ASSERT_TRUE(range.starts_with("bytes=")) << range;
    EXPECT_GE(std::stoull(range.substr(6)), video.size()) << range;
  }
  expect_idle();
}

TEST_F(TJobFixture, StopOnAStalledChunkedTransferActsWhileNothingArrives) {
  // The second half never comes: it waits at the gate, which nothing opens.
  TFakeSiteOptions options = held_half_way(40000);
  options.chunked = true;
  TFakeSite site(options);
  // The stall of a real job, not the quick one: Stop ends the transfer long before it would.
  form.resume_policy.stall = std::chrono::seconds(30);
  QTimer poll;
  QObject::connect(&poll, &QTimer::timeout, [&] {
    std::error_code error;
    if (std::filesystem::file_size(folder / "Clip live.flv_", error) == options.gate_at && !error)
      form.StopButton->click();
  });
  poll.start(5);
  start(site, youtube_link, 2);
  poll.stop();
  EXPECT_EQ(test::read_file(folder / "Clip live.flv"), options.video.substr(0, 20000));
  EXPECT_EQ(site.requests_to("http://www.youtube.com/get_video.php").size(), 1u);
  EXPECT_TRUE(boxes.shown().empty());  // "Not Connected" of the cut is not an error
  expect_idle();
}

TEST_F(TJobFixture, StopEndsTheJobQuietlyAtEveryStageBeforeTheFirstByte) {
  // Each stage waits on a server that never answers.
  const std::pair<std::string, std::string> stages[] = {
      {"http://www.youtube.com/watch", youtube_link},
      {"http://www.youtube.com/v/", youtube_link},
      {"http://video.google.com/videohosted", google_link},
      {"http://www.youtube.com/get_video.php", youtube_link},
  };
  for (const auto& [stalled, link] : stages) {
    TFakeSiteOptions options;
    options.video = video_bytes(1000);
    options.stall_prefix = stalled;
    TFakeSite site(options);
    // Stop is pressed once the stage's request has reached the site, which never answers it.
    QTimer poll;
    QObject::connect(&poll, &QTimer::timeout, [&, prefix = stalled] {
      if (!site.requests_to(prefix).empty()) form.StopButton->click();
    });
    poll.start(5);
    start(site, link, 2);
    poll.stop();
    EXPECT_TRUE(boxes.shown().empty()) << stalled;
    EXPECT_TRUE(folder.names().empty()) << stalled;
    EXPECT_EQ(site.requests_to(stalled).size(), 1u) << stalled;
    expect_idle();
  }
}

TEST_F(TJobFixture, StopEndsAConnectThatHangs) {
  // A listener whose one place in its queue is taken: further connects get no answer at all.
  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(listener, 0), 0);
  socklen_t length = sizeof address;
  ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length);
  const int filler = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_EQ(::connect(filler, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);

  form.ProxyALCheckBox->setChecked(true);
  form.ServerALEdit->setText("127.0.0.1");
  form.PortALEdit->setText(QString::number(ntohs(address.sin_port)));
  form.SaveAdvDirectoryEdit->setText(QString::fromStdString(folder.str()));
  form.LinkAdvEdit->setText(QString::fromStdString(youtube_link));
  // Stop is pressed once the connect is under way: the kernel shows it waiting for an answer.
  bool connecting = false;
  QTimer poll;
  QObject::connect(&poll, &QTimer::timeout, [&] {
    if (!connecting && !test::syn_sent_to(ntohs(address.sin_port))) return;
    connecting = true;
    form.StopButton->click();
  });
  poll.start(5);
  form.StartAdvToolButton->click();
  poll.stop();
  EXPECT_TRUE(connecting);
  // Without Stop the connect would have ended in a failure of its own, with a box.
  EXPECT_TRUE(boxes.shown().empty());
  EXPECT_TRUE(folder.names().empty());
  expect_idle();
  ::close(filler);
  ::close(listener);
}

// What the server does wrong in place of the video, what the user is told, what stays.
TEST_F(TJobFixture, ServerFaultsAreFailuresThatKeepTheOldTarget) {
  struct TFault {
    const char* name;
    std::function<void(test::TConnection&)> answer;
    std::string message;
    std::set<std::string> names;
  };
  const std::string kept = (folder / "Clip live.avi_").string();
  const TFault faults[] = {
      {"no data",
       [](auto& c) { c.reply("200 OK", ""); },
       "The server sent no video data.",
       {"Clip live.avi"}},
      {"cut short every time",
       [](auto& c) {
         c.send("HTTP/1.1 200 OK\r\nContent-Length: 100000\r\n\r\n" + video_bytes(30000));
         c.close();
       },
       "The connection broke off at 29 Kb of 98 Kb and did not come back after 2 tries (The "
       "connection closed after 30000 of 100000 bytes). The partial download is kept as \"" +
           kept + "\"; press Start again to go on from there.",
       {"Clip live.avi", "Clip live.avi_"}},
      {"lengths disagree",
       [](auto& c) {
         c.send("HTTP/1.1 200 OK\r\nContent-Length: 900\r\nContent-Length: 1000\r\n\r\n" +
                video_bytes(1000));
       },
       "The server announced lengths that disagree.",
       {"Clip live.avi"}},
      {"redirect loop",
       [](auto& c) {
         c.reply("302 Found", "", {"Location: /get_video.php?video_id=sKx4Ve2xq7E&t=loop"});
       },
       "Too many redirects.",
       {"Clip live.avi"}},
      {"closed at once",
       [](auto& c) { c.close(); },
       "Connection Closed Gracefully.",
       {"Clip live.avi"}},
      {"no video",
       [](auto& c) { c.reply("200 OK", "<html>sorry</html>"); },
       "The conversion failed (the converter ended with code 1: Invalid data found when "
       "processing input). The downloaded video was kept as \"" +
           kept + "\"",
       {"Clip live.avi", "Clip live.avi_"}},
  };
  for (const TFault& fault : faults) {
    test::write_file(folder / "Clip live.avi", "old");
    std::filesystem::remove(kept);
    TFakeSiteOptions options;
    options.stream_answer = fault.answer;
    TFakeSite site(options);
    const std::size_t before = boxes.shown().size();
    boxes.queue(QMessageBox::Yes);
    start(site, youtube_link, 0);
    ASSERT_EQ(boxes.shown().size(), before + 2) << fault.name;  // the question, the failure
    EXPECT_EQ(boxes.shown().back().text.toStdString(), fault.message) << fault.name;
    EXPECT_EQ(folder.names(), fault.names) << fault.name;
    EXPECT_EQ(test::read_file(folder / "Clip live.avi"), "old") << fault.name;
    expect_idle();
  }
}

// A kept download whose next Start fails at once stays, and the message that says so reads as
// one sentence after the failure's own, with one full stop between them.
// The body of a failure's answer to the stream is shown as every body is, before the box.
// What stands at the download's name and is no file is named, and left as it is.
TEST_F(TJobFixture, ANamedPipeAtTheDownloadsNameIsSaidForWhatItIs) {
  ASSERT_EQ(::mkfifo((folder / "Clip live.avi_").c_str(), 0600), 0);
  TFakeSiteOptions options;
  options.video = video_bytes(2000);
  TFakeSite site(options);
  start(site, youtube_link, 0);
  ASSERT_EQ(boxes.shown().size(), 1u);
  EXPECT_EQ(boxes.shown().back().text.toStdString(), "Cannot create file \"" +
                                                         (folder / "Clip live.avi_").string() +
                                                         "\". A named pipe stands at that name.");
  EXPECT_TRUE(std::filesystem::is_fifo(folder / "Clip live.avi_"));
  expect_idle();
}

// A download kept for another link with the same title is started over only when the user says
// so; No leaves it as it was, to go on with later.
TEST_F(TJobFixture, AKeptDownloadOfAnotherLinkIsStartedOverOnlyWhenTheUserSaysSo) {
  const std::string kept = (folder / "Clip live.flv_").string();
  const std::string earlier = video_bytes(30000);
  test::write_file(kept, earlier);
  {
    TFileStream partial(kept, TFileStream::TCreate::resumable);
    ASSERT_TRUE(
        write_record(partial.descriptor(),
                     {"http://www.youtube.com/watch?v=another", {100000, "\"o\"", ""}, {}}));
  }
  TFakeSiteOptions options;
  options.video = test::bytes_of(50000, 11);
  TFakeSite site(options);
  boxes.queue(QMessageBox::No);
  start(site, youtube_link, 2);
  ASSERT_EQ(boxes.shown().size(), 1u);
  EXPECT_NE(boxes.shown()[0].text.toStdString().find(kept), std::string::npos);
  EXPECT_TRUE(test::read_file(kept) == earlier);
  EXPECT_TRUE(site.requests_to("http://www.youtube.com/get_video.php").empty());
  expect_idle();

  boxes.queue(QMessageBox::Yes);
  form.StartAdvToolButton->click();
  ASSERT_EQ(boxes.shown().size(), 2u);
  EXPECT_TRUE(test::read_file(folder / "Clip live.flv") == options.video);
  EXPECT_EQ(folder.names(), std::set<std::string>{"Clip live.flv"});
}

TEST_F(TJobFixture, AFailuresBodyToTheStreamIsShownBeforeTheBox) {
  TFakeSiteOptions options;
  options.stream_answer = [](test::TConnection& c) {
    c.reply("404 Not Found", std::string(3000, 'x'));
  };
  TFakeSite site(options);
  start(site, youtube_link, 0);
  ASSERT_EQ(boxes.shown().size(), 1u);
  EXPECT_EQ(size_text(), "  3 Kb of 3 Kb");
  EXPECT_EQ(form.MainStatusBar->gauge()->position(), 100);
  expect_idle();
}

TEST_F(TJobFixture, AKeptDownloadThatCannotGoOnIsNamedAfterTheFailuresOwnWords) {
  const std::string kept = (folder / "Clip live.avi_").string();
  test::write_file(kept, video_bytes(30000));
  {
    TFileStream partial(kept, TFileStream::TCreate::resumable);
    ASSERT_TRUE(write_record(partial.descriptor(), {youtube_link, {100000, "\"v1\"", ""}, {}}));
  }
  TFakeSiteOptions options;
  options.stream_answer = [](test::TConnection& c) { c.close(); };
  TFakeSite site(options);
  start(site, youtube_link, 0);
  ASSERT_EQ(boxes.shown().size(), 1u);
  EXPECT_EQ(boxes.shown().back().text.toStdString(),
            "Connection Closed Gracefully. The partial download is kept as \"" + kept +
                "\"; press Start again to go on from there.");
  EXPECT_EQ(folder.names(), std::set<std::string>{"Clip live.avi_"});
  expect_idle();
}

TEST_F(TJobFixture, LinksAtItsFileNamesAreNeverFollowed) {
  test::TTempFolder elsewhere;
  for (const int format : {2, 0}) {
    const std::string name = format == 2 ? "Clip live.flv" : "Clip live.avi";
    test::write_file(elsewhere / "download", "precious");
    test::write_file(elsewhere / "target", "precious too");
    std::filesystem::create_symlink(elsewhere / "download", folder / (name + "_"));
    std::filesystem::create_symlink(elsewhere / "target", folder / name);
    TFakeSiteOptions options;
    options.video = video_bytes(2000);
    if (format == 0) options.video = test::read_file(test::shared_clip());
    TFakeSite site(options);
    boxes.queue(QMessageBox::Yes);
    start(site, youtube_link, format);
    EXPECT_EQ(test::read_file(elsewhere / "download"), "precious");
    EXPECT_EQ(test::read_file(elsewhere / "target"), "precious too");
    EXPECT_EQ(folder.names(), std::set<std::string>{name});
    EXPECT_FALSE(std::filesystem::is_symlink(folder / name));
    if (format == 2) {
      EXPECT_EQ(test::read_file(folder / name), options.video);
    } else {
      EXPECT_EQ(test::probe((folder / name).string()).video_tag, "XVID");
    }
    std::filesystem::remove(folder / name);
  }
}

TEST_F(TJobFixture, ASecondWindowNeverTouchesTheFirstsDownload) {
  const TFakeSiteOptions options = held_half_way(1000000);
  TFakeSite site(options);
  T_mainForm second;
  bool started_second = false;
  // The second window starts while the first's transfer waits at the gate; the gate opens once
  // the second has given up.
  QTimer poll;
  QObject::connect(&poll, &QTimer::timeout, [&] {
    if (started_second || !options.gate->reached()) return;
    started_second = true;
    test::fill_in(second, site, folder.str(), youtube_link);
    second.AviALComboBox->setCurrentIndex(2);
    second.StartAdvToolButton->click();
    options.gate->open();
  });
  poll.start(10);
  start(site, youtube_link, 2);
  poll.stop();
  ASSERT_TRUE(started_second);
  ASSERT_EQ(boxes.shown().size(), 1u);
  EXPECT_EQ(boxes.shown()[0].text, "Another download to this file is in progress.");
  EXPECT_EQ(folder.names(), std::set<std::string>{"Clip live.flv"});
  EXPECT_EQ(test::read_file(folder / "Clip live.flv"), options.video);
  EXPECT_TRUE(second.StartAdvToolButton->isEnabled());
}

TEST_F(TJobFixture, OverwriteAnsweredNoLeavesTheFolderAsItWas) {
  TFakeSiteOptions options;
  options.video = video_bytes(1000);
  TFakeSite site(options);
  test::write_file(folder / "Clip live.avi", "old");
  boxes.queue(QMessageBox::No);
  start(site, youtube_link);
  ASSERT_EQ(boxes.shown().size(), 1u);
  EXPECT_EQ(boxes.shown()[0].title, "Information");
  EXPECT_EQ(boxes.shown()[0].text, "The target file already exists. Do you want overwrite it?");
  EXPECT_EQ(boxes.shown()[0].buttons, QMessageBox::Yes | QMessageBox::No);
  EXPECT_EQ(boxes.shown()[0].default_button, QMessageBox::Yes);
  EXPECT_EQ(folder.names(), std::set<std::string>{"Clip live.avi"});
  EXPECT_EQ(test::read_file(folder / "Clip live.avi"), "old");
  EXPECT_EQ(site.requests().size(), 1u);  // the title page only
  expect_idle();
}

TEST_F(TJobFixture, OverwriteBoxClosedGoesOn) {
  TFakeSiteOptions options;
  options.video = video_bytes(1000);
  TFakeSite site(options);
  test::write_file(folder / "Clip live.flv", "old");
  boxes.queue_close();
  start(site, youtube_link, 2);
  EXPECT_EQ(folder.names(), std::set<std::string>{"Clip live.flv"});
  EXPECT_EQ(test::read_file(folder / "Clip live.flv"), options.video);
}

TEST_F(TJobFixture, FailuresLeaveTheWindowIdleAndNoTemporaryFile) {
  TFakeSiteOptions options;
  options.video = video_bytes(1000);
  options.stream_missing = true;
  TFakeSite site(options);
  start(site, youtube_link);
  ASSERT_EQ(boxes.shown().size(), 1u);
  EXPECT_EQ(boxes.shown()[0].text, "HTTP/1.1 404 Not Found.");
  EXPECT_EQ(boxes.shown()[0].title, "clipwell - YouTube Downloader");
  EXPECT_EQ(boxes.shown()[0].icon, QMessageBox::Critical);
  EXPECT_TRUE(folder.names().empty());
  expect_idle();
}

TEST_F(TJobFixture, UnresolvedGoogleLinkSaysSoAndFetchesNothing) {
  TFakeSiteOptions options;
  options.google_page_has_values = false;
  TFakeSite site(options);
  start(site, google_link);
  ASSERT_EQ(boxes.shown().size(), 1u);
  EXPECT_EQ(boxes.shown()[0].text, "No video could be found at this link.");
  EXPECT_TRUE(folder.names().empty());
  EXPECT_TRUE(site.requests_to("http://vp.video.google.com/").empty());
  expect_idle();
}

TEST_F(TJobFixture, ProxyPortThatIsNoNumberFailsBeforeAnyRequest) {
  TFakeSite site({});
  form.ProxyALCheckBox->setChecked(true);
  form.ServerALEdit->setText("127.0.0.1");
  form.PortALEdit->setText("12a");
  form.SaveAdvDirectoryEdit->setText(QString::fromStdString(folder.str()));
  form.LinkAdvEdit->setText(QString::fromStdString(youtube_link));
  form.StartAdvToolButton->click();
  ASSERT_EQ(boxes.shown().size(), 1u);
  EXPECT_EQ(boxes.shown()[0].text, "'12a' is not a valid integer value.");
  EXPECT_TRUE(site.requests().empty());
  expect_idle();
}

TEST_F(TJobFixture, ProxyPortThatIsNoNumberFailsWithTheBoxTickedAndNoServerNamed) {
  // A link of this machine's own that passes the link checks: a job that went direct would ask
  // it for the title page, and Stop, pressed then, keeps it from going any further.
  test::TScriptServer page([](const test::TRequest&, test::TConnection& c) { c.stall(); });
  const QString link = QString::fromStdString(page.url("/youtube.com/watch?v=sKx4Ve2xq7E"));
  QTimer poll;
  QObject::connect(&poll, &QTimer::timeout, [&] {
    if (page.connections() > 0) form.StopButton->click();
  });
  poll.start(5);
  form.ProxyALCheckBox->setChecked(true);
  form.SaveAdvDirectoryEdit->setText(QString::fromStdString(folder.str()));
  std::size_t shown = 0;
  for (const char* server : {"", "   "}) {
    for (const char* port : {"abc", "", "8o80"}) {
      form.ServerALEdit->setText(server);
      form.PortALEdit->setText(port);
      form.LinkAdvEdit->setText(link);
      form.StartAdvToolButton->click();
      ASSERT_EQ(boxes.shown().size(), ++shown) << "'" << server << "' '" << port << "'";
      EXPECT_EQ(boxes.shown().back().text.toStdString(),
                "'" + std::string(port) + "' is not a valid integer value.");
      expect_idle();
    }
  }
  // A port that is a number, in range or not, leaves the connection direct.
  form.ServerALEdit->setText("");
  form.PortALEdit->setText("70000");
  form.LinkAdvEdit->setText(link);
  form.StartAdvToolButton->click();
  EXPECT_EQ(page.connections(), 1);
  EXPECT_EQ(boxes.shown().size(), shown);
  EXPECT_TRUE(folder.names().empty());
  expect_idle();
}

TEST_F(TJobFixture, LinksThatFailTheChecksShowTheirMessage) {
  TFakeSite site({});
  const std::pair<std::string, std::string> cases[] = {
      {"http://vimeo.com/1", "No video to download"},
      {"http://www.youtube.com/watch", "Invalid link. Example: " + youtube_example_link},
      {"http://video.google.com/videoplay", "Invalid link. Example: " + google_video_message_link}};
  for (const auto& [link, message] : cases) start(site, link);
  ASSERT_EQ(boxes.shown().size(), 3u);
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(boxes.shown()[i].title, "Error");
    EXPECT_EQ(boxes.shown()[i].text.toStdString(), cases[i].second);
    EXPECT_EQ(boxes.shown()[i].buttons, QMessageBox::Ok);
  }
  EXPECT_TRUE(site.requests().empty());
  expect_idle();
}

TEST_F(TJobFixture, EnterInTheLinkStartsTheJobAsStartDoes) {
  TFakeSiteOptions options;
  options.video = video_bytes(20000);
  TFakeSite site(options);
  test::fill_in(form, site, folder.str(), youtube_link);
  form.AviALComboBox->setCurrentIndex(2);
  QKeyEvent press(QEvent::KeyPress, Qt::Key_Return, Qt::NoModifier);
  QApplication::sendEvent(form.LinkAdvEdit, &press);
  EXPECT_TRUE(boxes.shown().empty());
  EXPECT_EQ(test::read_file(folder / "Clip live.flv"), options.video);
  expect_idle();
}

// Enter in the link starts the job and the focus goes to Stop: the same key pressed again or
// held, mid-transfer, leaves the job to its end.
TEST_F(TJobFixture, TheEnterThatStartsAJobNeverStopsIt) {
  const TFakeSiteOptions options = held_half_way(400000);
  TFakeSite site(options);
  test::fill_in(form, site, folder.str(), youtube_link);
  form.AviALComboBox->setCurrentIndex(2);
  form.show();
  form.LinkAdvEdit->setFocus();
  QWidget* focus_at_gate = nullptr;
  const auto at_gate = during_transfer(options, "Clip live.flv_", [&] {
    focus_at_gate = QApplication::focusWidget();
    for (const bool repeat : {true, false}) {
      QKeyEvent again(QEvent::KeyPress, Qt::Key_Return, Qt::NoModifier, QString(), repeat);
      QApplication::sendEvent(focus_at_gate, &again);
      QKeyEvent up(QEvent::KeyRelease, Qt::Key_Return, Qt::NoModifier);
      QApplication::sendEvent(focus_at_gate, &up);
    }
  });
  QKeyEvent press(QEvent::KeyPress, Qt::Key_Return, Qt::NoModifier);
  QApplication::sendEvent(form.LinkAdvEdit, &press);
  EXPECT_EQ(focus_at_gate, form.StopButton);
  EXPECT_TRUE(boxes.shown().empty());
  EXPECT_TRUE(test::read_file(folder / "Clip live.flv") == options.video);
  EXPECT_EQ(folder.names(), std::set<std::string>{"Clip live.flv"});
  expect_idle();
}

TEST_F(TJobFixture, ClosingDuringAJobAbandonsItAndTakesEffectWhenItHasReturned) {
  const TFakeSiteOptions options = held_half_way(400000);
  TFakeSite site(options);
  form.show();
  // Closed once the transfer waits at the gate; the cut connection lets the gate go.
  QTimer closer;
  QObject::connect(&closer, &QTimer::timeout, [&] {
    std::error_code error;
    if (std::filesystem::file_size(folder / "Clip live.flv_", error) == options.gate_at && !error) {
      closer.stop();
      form.close();
    }
  });
  closer.start(5);
  bool visible_at_end = false;
  QTimer probe;
  QObject::connect(&probe, &QTimer::timeout, [&] { visible_at_end = form.isVisible(); });
  probe.start(5);
  start(site, youtube_link, 2);
  probe.stop();
  EXPECT_TRUE(visible_at_end);
  // Closing abandons the job; what arrived stays for the next Start, and nothing else.
  EXPECT_EQ(folder.names(), std::set<std::string>{"Clip live.flv_"});
  const std::string kept = test::read_file(folder / "Clip live.flv_");
  EXPECT_EQ(kept, options.video.substr(0, options.gate_at));
  EXPECT_TRUE(boxes.shown().empty());
  QApplication::processEvents();
  EXPECT_FALSE(form.isVisible());
}

TEST_F(TJobFixture, AConverterThatCannotBeWrittenKeepsTheDownloadAndSaysWhere) {
  TFakeSiteOptions options;
  options.video = video_bytes(50000);
  TFakeSite site(options);
  // Files may grow to 1 MB: the download fits, the converter does not, as on a full disk.
  rlimit before{};
  ::getrlimit(RLIMIT_FSIZE, &before);
  rlimit small = before;
  small.rlim_cur = 1000000;
  ::setrlimit(RLIMIT_FSIZE, &small);
  const auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
  start(site, youtube_link, 0);
  ::setrlimit(RLIMIT_FSIZE, &before);
  std::signal(SIGXFSZ, old_handler);
  const std::string kept = (folder / "Clip live.avi_").string();
  EXPECT_EQ(folder.names(), std::set<std::string>{"Clip live.avi_"});
  ASSERT_EQ(boxes.shown().size(), 1u);
  const std::string message = boxes.shown()[0].text.toStdString();
  EXPECT_TRUE(message.starts_with("Error writing to file \"" + folder.str() + "/")) << message;
  EXPECT_TRUE(
      message.ends_with("File too large. The downloaded video was kept as \"" + kept + "\""))
      << message;
  EXPECT_EQ(test::read_file(kept), options.video);
  expect_idle();
}

TEST_F(TJobFixture, ASaveFolderThatHasVanishedIsNamed) {
  TFakeSite site({});
  const std::string gone = (folder / "gone").string();
  test::fill_in(form, site, gone, youtube_link);
  form.StartAdvToolButton->click();
  ASSERT_EQ(boxes.shown().size(), 1u);
  EXPECT_EQ(boxes.shown()[0].text.toStdString(),
            "The save folder \"" + gone + "\" does not exist. Choose another folder.");
  EXPECT_TRUE(site.requests().empty());
  EXPECT_TRUE(folder.names().empty());
  expect_idle();
}

TEST_F(TJobFixture, AProxyPortOutsideItsRangeIsNamedBeforeAnyRequest) {
  TFakeSite site({});
  test::fill_in(form, site, folder.str(), youtube_link);
  form.PortALEdit->setText("65536");
  form.StartAdvToolButton->click();
  ASSERT_EQ(boxes.shown().size(), 1u);
  EXPECT_EQ(boxes.shown()[0].text.toStdString(), "'65536' is not a valid port number.");
  EXPECT_TRUE(site.requests().empty());
  EXPECT_TRUE(folder.names().empty());
  expect_idle();
}

TEST_F(TJobFixture, AnEndlessTitlePageIsReadUpToItsCapAndNamesTheFile) {
  std::atomic<bool> gone{false};
  TFakeSiteOptions options;
  options.video = video_bytes(40000);
  options.title_answer = [&gone](test::TConnection& c) {
    if (c.send("HTTP/1.1 200 OK\r\nContent-Type: text/html\r\n\r\n<html><head><title> Endless "
               "</title></head><body>"))
      while (c.send(std::string(65536, ' '))) {
      }
    gone = true;
  };
  TFakeSite site(options);
  start(site, youtube_link, 2);
  EXPECT_TRUE(boxes.shown().empty());
  EXPECT_EQ(folder.names(), std::set<std::string>{"Endless.flv"});
  EXPECT_EQ(test::read_file(folder / "Endless.flv"), options.video);
  // The page's connection was closed, not read to its end.
  EXPECT_TRUE(test::wait_until([&gone] { return gone.load(); }));
  expect_idle();
}

// Another window or program saves the target while this job downloads: it is never replaced
// without a question, and a Yes holds only for the very file it was given for.
TEST_F(TJobFixture, ATargetThatAppearsMeanwhileIsNeverReplacedSilently) {
  const auto target = folder / "Clip live.flv";
  struct TCase {
    const char* name;
    bool there_before;                   // asked and answered Yes before the transfer
    QMessageBox::StandardButton answer;  // to the question at the end
    std::set<std::string> names;
    bool replaced;
  };
  const TCase cases[] = {
      {"appeared, No", false, QMessageBox::No, {"Clip live.flv", "Clip live (2).flv"}, false},
      {"appeared, Yes", false, QMessageBox::Yes, {"Clip live.flv"}, true},
      {"changed since the Yes, No",
       true,
       QMessageBox::No,
       {"Clip live.flv", "Clip live (2).flv"},
       false},
  };
  for (const TCase& c : cases) {
    for (const auto& name : folder.names()) std::filesystem::remove(folder / name);
    const TFakeSiteOptions options = held_half_way(600000);
    TFakeSite site(options);
    if (c.there_before) {
      test::write_file(target, "agreed to");
      boxes.queue(QMessageBox::Yes);
    }
    const auto saved_meanwhile = during_transfer(options, "Clip live.flv_", [&] {
      // A new file, not the one agreed to: saved as programs save, beside and renamed over.
      test::write_file(folder / "other", "saved meanwhile");
      std::filesystem::rename(folder / "other", target);
    });
    boxes.queue(c.answer);
    const std::size_t before = boxes.shown().size();
    start(site, youtube_link, 2);
    const auto& shown = boxes.shown();
    EXPECT_EQ(folder.names(), c.names) << c.name;
    EXPECT_EQ(test::read_file(target) == options.video, c.replaced) << c.name;
    ASSERT_GE(shown.size(), before + (c.there_before ? 2u : 1u)) << c.name;
    // The question at the start is the plain one; the one about a file that came meanwhile says
    // which file it means.
    if (c.there_before) {
      EXPECT_EQ(shown[before].text, "The target file already exists. Do you want overwrite it?");
    }
    const auto& question = shown[before + (c.there_before ? 1 : 0)];
    EXPECT_EQ(question.title, "Information") << c.name;
    EXPECT_EQ(question.text.toStdString(),
              "The target file \"Clip live.flv\" already exists. Do you want overwrite it?")
        << c.name;
    if (!c.replaced) {
      EXPECT_EQ(test::read_file(target), "saved meanwhile") << c.name;
      EXPECT_EQ(test::read_file(folder / "Clip live (2).flv"), options.video) << c.name;
      EXPECT_EQ(shown.back().text.toStdString(),
                "\"" + target.string() +
                    "\" appeared during the job and was kept. The new video "
                    "was kept as \"" +
                    (folder / "Clip live (2).flv").string() + "\"")
          << c.name;
    }
    expect_idle();
  }
}

// Someone who can rename the save folder swaps it for a link to another folder mid-job: the job
// goes on in the folder it began with, and the other folder's files stay as they are.
TEST_F(TJobFixture, WhatAJobWritesStaysInTheFolderItBeganWith) {
  const TFakeSiteOptions options = held_half_way(600000);
  TFakeSite site(options);
  test::TTempFolder elsewhere;
  test::write_file(elsewhere / "Clip live.flv", "precious");
  test::write_file(elsewhere / "Clip live.flv_", "precious too");
  const auto moved = folder.path().string() + "-moved";
  const auto swap = during_transfer(options, "Clip live.flv_", [&] {
    std::filesystem::rename(folder.path(), moved);
    std::filesystem::create_directory_symlink(elsewhere.path(), folder.path());
  });
  start(site, youtube_link, 2);
  EXPECT_EQ(test::read_file(elsewhere / "Clip live.flv"), "precious");
  EXPECT_EQ(test::read_file(elsewhere / "Clip live.flv_"), "precious too");
  EXPECT_EQ(test::TTempFolder::names_in(moved), std::set<std::string>{"Clip live.flv"});
  EXPECT_TRUE(test::read_file(std::filesystem::path(moved) / "Clip live.flv") == options.video);
  ASSERT_EQ(boxes.shown().size(), 1u);
  EXPECT_EQ(boxes.shown()[0].text.toStdString(),
            "The video was kept as \"Clip live.flv\" in the save folder, which was moved away "
            "from \"" +
                folder.str() + "\" during the job.");
  std::filesystem::remove(folder.path());
  std::filesystem::rename(moved, folder.path());
  expect_idle();
}

// A job killed in its conversion leaves its converter and output behind; the next job in that
// folder removes them, and nothing else: not a running job's, not a link, not another name, not
// one without the leading dot, not one whose random part clipwell's mask cannot make (a digit
// first, say).
TEST_F(TJobFixture, ALaterJobRemovesTheWorkingFilesThatAKilledOneLeft) {
  TFakeSiteOptions options;
  options.video = video_bytes(50000);
  TFakeSite site(options);
  test::TTempFolder elsewhere;
  test::write_file(elsewhere / "mine", "precious");
  for (const char* name :
       {".AbC10e_qrtx.exe", ".CdE21f_qrtx.part", "EfG32g_qrtx.exe", ".GhI43h_qrtx.exe",
        "notes_qrtx.part", ".IjK54i_qrtx.exe.bak", ".1bC10e_qrtx.exe", ".Abcdef_qrtx.part"})
    test::write_file(folder / name, "left");
  std::filesystem::create_symlink(elsewhere / "mine", folder / ".KlM65j_qrtx.part");
  // A running job's converter: it holds its lock.
  const int held = ::open((folder / ".GhI43h_qrtx.exe").c_str(), O_RDONLY);
  ASSERT_EQ(::flock(held, LOCK_EX), 0);
  start(site, youtube_link, 2);
  ::close(held);
  EXPECT_EQ(folder.names(),
            (std::set<std::string>{"Clip live.flv", "EfG32g_qrtx.exe", ".GhI43h_qrtx.exe",
                                   "notes_qrtx.part", ".IjK54i_qrtx.exe.bak", ".KlM65j_qrtx.part",
                                   ".1bC10e_qrtx.exe", ".Abcdef_qrtx.part"}));
  EXPECT_EQ(test::read_file(elsewhere / "mine"), "precious");
}

// On FAT through FUSE, which keeps no record with a download's bytes and refuses every write to
// a file cut to nothing, a download that starts over is a new file: the leftover that a killed
// job left, and a transfer whose server answers the resume with the whole file again, each end
// as the exact video, with no box and nothing else in the folder.
TEST_F(TJobFixture, OnFatADownloadThatStartsOverIsANewFile) {
  if (const std::string why = test::fat_mount_unavailable(); !why.empty()) GTEST_SKIP() << why;
  test::TTempFolder images;
  // The premise: there, a file cut to nothing takes no more bytes.
  {
    const test::TFatMount fat(images / "premise.img", folder.path());
    ASSERT_TRUE(fat.mounted()) << "mkfs.vfat or fusefat failed; scripts/setup installs them";
    const int fd = ::open((folder / "cut").c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    const std::string bytes = video_bytes(100000);
    ASSERT_EQ(::pwrite(fd, bytes.data(), bytes.size(), 0), static_cast<ssize_t>(bytes.size()));
    ASSERT_EQ(::ftruncate(fd, 0), 0);
    const ssize_t written = ::pwrite(fd, bytes.data(), bytes.size(), 0);
    const int error = errno;
    ::close(fd);
    EXPECT_EQ(std::pair(written, error), std::pair(ssize_t{-1}, EPERM));
  }

  const std::string video = video_bytes(1000000);
  const std::string stream = "http://www.youtube.com/get_video.php";
  const struct {
    const char* what;
    bool leftover;        // a killed job left the first bytes at the download's name
    bool resume_refused;  // the first answer breaks, and the next one is the whole file
    std::size_t requests;
  } cases[] = {
      {"a leftover of a killed job", true, false, 1},
      {"a resume answered with the whole file", false, true, 2},
      {"both", true, true, 2},
  };
  int image = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const test::TFatMount fat(images / (std::to_string(++image) + ".img"), folder.path());
    ASSERT_TRUE(fat.mounted());
    if (c.leftover) test::write_file(folder / "Clip live.flv_", video.substr(0, 400000));
    TFakeSiteOptions options;
    options.video = video;
    if (c.resume_refused) {
      // No validator and no ranges: the resume can only start over.
      auto answers = std::make_shared<std::atomic<int>>(0);
      options.stream_answer = [&video, answers](test::TConnection& connection) {
        if ((*answers)++ > 0) return connection.reply("200 OK", video);
        connection.send("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(video.size()) +
                        "\r\n\r\n" + video.substr(0, 300000));
        connection.close();
      };
    }
    TFakeSite site(options);
    const std::size_t before = boxes.shown().size();
    start(site, youtube_link, 2);
    const auto shown = boxes.shown();
    EXPECT_EQ(shown.size(), before) << shown.back().text.toStdString();
    ASSERT_TRUE(fat.settled()) << "FUSE still holds a file removed while open";
    EXPECT_EQ(folder.names(), std::set<std::string>{"Clip live.flv"});
    EXPECT_TRUE(test::read_file(folder / "Clip live.flv") == video);
    EXPECT_EQ(site.requests_to(stream).size(), c.requests);
    expect_idle();
  }
}

// FAT keeps no record of parts, and FAT through FUSE refuses a write past a file's end: there the
// download comes over its one connection, however much more connections would bring elsewhere.
TEST_F(TJobFixture, OnFatTheDownloadComesOverOneConnection) {
  if (const std::string why = test::fat_mount_unavailable(); !why.empty()) GTEST_SKIP() << why;
  test::TTempFolder images;
  const test::TFatMount fat(images / "parts.img", folder.path());
  ASSERT_TRUE(fat.mounted());
  fetch_in_parts();
  TFakeSiteOptions options;
  options.video = video_bytes(3000000);
  TFakeSite site(options);
  start(site, youtube_link, 2);
  EXPECT_TRUE(boxes.shown().empty()) << boxes.shown().back().text.toStdString();
  ASSERT_TRUE(fat.settled()) << "FUSE still holds a file removed while open";
  EXPECT_EQ(folder.names(), std::set<std::string>{"Clip live.flv"});
  EXPECT_TRUE(test::read_file(folder / "Clip live.flv") == options.video);
  EXPECT_EQ(site.requests_to("http://www.youtube.com/get_video.php").size(), 1u);
  expect_idle();
}

// A stream that announces more than the folder can take is refused before its first byte.
TEST_F(TJobFixture, ADownloadThatCannotFitIsRefusedBeforeItsFirstByte) {
  if (::geteuid() != 0) GTEST_SKIP() << "a small file system of its own takes root to mount";
  ASSERT_EQ(test::run_command("mount -t tmpfs -o size=1m tmpfs '" + folder.str() + "' && echo ok"),
            "ok\n");
  TFakeSiteOptions options;
  options.video = video_bytes(3000000);
  TFakeSite site(options);
  start(site, youtube_link, 2);
  const auto shown = boxes.shown();
  test::run_command("umount '" + folder.str() + "'");
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_EQ(shown[0].text.toStdString(),
            "The video is 3.00 Mb, but the save folder has only 1.05 Mb free.");
  EXPECT_TRUE(folder.names().empty());
  expect_idle();
}

// Through the proxy, every connection of a stream in parts carries what the first one does: the
// whole address, the proxy's way, and the cookie that the title page set.
TEST_F(TJobFixture, ExtraConnectionsGoThroughTheProxyWithTheTitlePagesCookie) {
  TFakeSiteOptions options;
  options.video = video_bytes(3 << 20);
  // Each connection held back, so that the stream lasts long enough for extra connections.
  options.block_pause = std::chrono::milliseconds(10);
  TFakeSite site(options);
  fetch_in_parts();
  start(site, youtube_link, 2);
  EXPECT_TRUE(boxes.shown().empty());
  EXPECT_TRUE(test::read_file(folder / "Clip live.flv") == options.video);
  const auto streams =
      site.requests_to("http://www.youtube.com/get_video.php?video_id=sKx4Ve2xq7E&t=");
  const auto in_parts = std::count_if(streams.begin(), streams.end(), [](const auto& request) {
    const std::string range = request.header("Range");
    return !range.empty() && range.back() != '-';
  });
  EXPECT_GE(in_parts, 1);
  for (const auto& request : streams) {
    EXPECT_TRUE(request.target.starts_with("http://www.youtube.com/")) << request.target;
    EXPECT_EQ(request.header("Cookie"), "VISITOR_INFO1_LIVE=k3y") << request.header("Range");
  }
  expect_idle();
}

// A window whose jobs' ends are written down, for jobs that run one inside the other.
struct TRecordingForm : T_mainForm {
  struct TFinished {
    std::string name;
    std::int64_t received, total;
    bool operator==(const TFinished&) const = default;
  };
  std::vector<TFinished> finished;
  void job_finished(const std::string& target_path, std::int64_t received, std::int64_t total,
                    const std::string& kept_note) override {
    finished.push_back({std::filesystem::path(target_path).filename().string(), received, total});
    T_mainForm::job_finished(target_path, received, total, kept_note);
  }
};

// Start is open again while a job converts, and a job started then runs inside that job's wait
// for the converter. The outer job then ends with its own figures, whatever the inner one did.
TEST(NestedJobs, AJobRunInsideAnothersConversionLeavesItsOutcomeExact) {
  test::TTempFolder folder;
  test::TBoxAnswerer boxes;
  TRecordingForm form;
  form.resume_policy = quick_retries;
  const std::string clip = (folder / "source.flv").string();
  ASSERT_TRUE(test::make_flv_clip(clip, 3));
  TFakeSiteOptions outer_options;
  outer_options.video = test::read_file(clip);
  std::filesystem::remove(clip);
  TFakeSite outer(outer_options);
  TFakeSiteOptions inner_options;
  inner_options.video = video_bytes(3000000);
  TFakeSite inner(inner_options);
  test::fill_in(form, outer, folder.str(), youtube_link);
  form.AviALComboBox->setCurrentIndex(0);
  // As soon as the converter runs: the inner job, to another site, kept as a Flash video.
  bool nested = false;
  QTimer poll;
  QObject::connect(&poll, &QTimer::timeout, [&] {
    if (test::children_of(::getpid()).empty()) return;
    poll.stop();
    nested = true;
    form.PortALEdit->setText(QString::number(inner.port()));
    form.AviALComboBox->setCurrentIndex(2);
    form.StartAdvToolButton->click();
  });
  poll.start(1);
  form.StartAdvToolButton->click();
  ASSERT_TRUE(nested);
  EXPECT_TRUE(boxes.shown().empty());
  const auto size = static_cast<std::int64_t>(outer_options.video.size());
  const std::vector<TRecordingForm::TFinished> ends{{"Clip live.flv", 3000000, 3000000},
                                                    {"Clip live.avi", size, size}};
  EXPECT_EQ(form.finished, ends);
  EXPECT_EQ(folder.names(), (std::set<std::string>{"Clip live.avi", "Clip live.flv"}));
}

// A job run nested inside a transfer's wait holds the stack for longer than the stall limit while
// the outer server is silent: that time is not the outer server's, and no try is made again.
TEST(NestedJobs, AJobRunInsideATransfersWaitCausesNoRetry) {
  test::TTempFolder folder;
  test::TBoxAnswerer boxes;
  TRecordingForm form;
  form.resume_policy = quick_retries;  // a stall of one second is a break
  const std::string video = video_bytes(400000);
  std::atomic<bool> released{false};
  TFakeSiteOptions outer_options;
  // Half the video, then nothing until the test lets the rest go.
  outer_options.stream_answer = [&](test::TConnection& c) {
    c.send("HTTP/1.1 200 OK\r\nContent-Length: 400000\r\n\r\n" + video.substr(0, 200000));
    for (int i = 0; i < 6000 && !released && !c.closed(); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    c.send(video.substr(200000));
  };
  TFakeSite outer(outer_options);
  TFakeSiteOptions inner_options;
  inner_options.video = video_bytes(1000);
  inner_options.title = "Inner";
  inner_options.title_delay = std::chrono::milliseconds(2500);  // longer than the stall limit
  TFakeSite inner(inner_options);
  test::fill_in(form, outer, folder.str(), youtube_link);
  form.AviALComboBox->setCurrentIndex(2);
  bool nested = false;
  QTimer poll;
  QObject::connect(&poll, &QTimer::timeout, [&] {
    std::error_code error;
    if (std::filesystem::file_size(folder / "Clip live.flv_", error) < 200000 || error) return;
    poll.stop();
    nested = true;
    form.PortALEdit->setText(QString::number(inner.port()));
    form.StartAdvToolButtonClick();
    released = true;
  });
  poll.start(1);
  form.StartAdvToolButton->click();
  ASSERT_TRUE(nested);
  EXPECT_TRUE(boxes.shown().empty());
  EXPECT_EQ(outer.requests_to("http://www.youtube.com/get_video.php").size(), 1u);
  EXPECT_TRUE(test::read_file(folder / "Clip live.flv") == video);
  const std::vector<TRecordingForm::TFinished> ends{{"Inner.flv", 1000, 1000},
                                                    {"Clip live.flv", 400000, 400000}};
  EXPECT_EQ(form.finished, ends);
}

// ---- Today's sites, through yt-dlp ----

// Of the header lines yt-dlp gives for a stream, only who asks and from where go with our
// transfer's requests, whatever their case; ranges, codings and the connection stay ours.
TEST(SiteHeaders, OnlyWhoAsksAndFromWhereGoWithTheStream) {
  struct TCase {
    const char* line;
    bool sent;
  };
  const TCase cases[] = {{"User-Agent: Mozilla/5.0", true},
                         {"referer: http://127.0.0.1/watch.html", true},
                         {"Cookie: a=b", true},
                         {"Accept: */*", true},
                         {"ACCEPT-LANGUAGE: en-us", true},
                         {"Origin: http://127.0.0.1", true},
                         {"Range: bytes=0-", false},
                         {"Accept-Encoding: gzip", false},
                         {"Connection: close", false},
                         {"Sec-Fetch-Mode: navigate", false},
                         {"User-Agent-X: no", false},
                         {"Cookie", false}};
  std::vector<std::string> lines, wanted;
  for (const TCase& c : cases) {
    lines.push_back(c.line);
    if (c.sent) wanted.push_back(c.line);
  }
  EXPECT_EQ(sendable_site_headers(lines), wanted);
}

// The real yt-dlp names the stream of a page that the link check turns away, and clipwell's own
// transfer fetches it with the site's header lines.
struct TYtdlpJobFixture : TJobFixture {
  std::string mp4;  // an H.264 and AAC clip, as sites serve one
  std::optional<std::string> before = ytdlp_setting_in_tests;

  void SetUp() override {
    if (find_ytdlp("").empty())
      GTEST_SKIP() << "yt-dlp is not installed (scripts/setup installs it)";
    const std::string path = (folder / "made.mp4").string();
    ASSERT_TRUE(test::make_clip(path, "-c:v libx264 -c:a aac -f mp4"));
    mp4 = test::read_file(path);
    std::filesystem::remove(path);
    ytdlp_setting_in_tests = "";  // the one on PATH
  }
  void TearDown() override { ytdlp_setting_in_tests = before; }

  // A page of one <video> whose clip the site serves with ranges.
  test::TScriptServer::THandler page_site(const std::string& title, bool with_video = true) {
    return [this, title, with_video](const test::TRequest& r, test::TConnection& c) {
      if (r.path() == "/watch.html") {
        const std::string video = with_video ? "<video src=\"/clip.mp4\"></video>" : "<p>none</p>";
        c.reply("200 OK",
                "<html><head><title>" + title + "</title></head><body>" + video + "</body></html>",
                {"Content-Type: text/html"});
      } else if (r.path() == "/clip.mp4") {
        test::TRangedBody served{mp4};
        serve_ranged(r, c, served);
      } else {
        c.reply("404 Not Found", "");
      }
    };
  }

  void start_direct(const std::string& link, int format) {
    form.SaveAdvDirectoryEdit->setText(QString::fromStdString(folder.str()));
    form.LinkAdvEdit->setText(QString::fromStdString(link));
    form.AviALComboBox->setCurrentIndex(format);
    form.StartAdvToolButton->click();
  }
};

TEST_F(TYtdlpJobFixture, APageOfAnotherSiteLandsThroughYtdlpAndOurTransfer) {
  test::TScriptServer site(page_site("A clip at home"));
  struct TCase {
    int format;
    const char* extension;
    const char* container;  // as ffprobe names it
    bool video;
  };
  for (const TCase& c :
       {TCase{0, ".avi", "avi", true}, TCase{4, ".mp4", "mov,mp4,m4a,3gp,3g2,mj2", true},
        TCase{5, ".mp3", "mp3", false}}) {
    SCOPED_TRACE(c.extension);
    for (const std::string& name : folder.names()) std::filesystem::remove(folder / name);
    start_direct(site.url("/watch.html"), c.format);
    EXPECT_TRUE(boxes.shown().empty()) << boxes.shown()[0].text.toStdString();
    // Named after the title that yt-dlp gives (its page reader numbers the videos of a page).
    const std::set<std::string> names = folder.names();
    ASSERT_EQ(names.size(), 1u);
    const std::string name = *names.begin();
    EXPECT_TRUE(name.starts_with("A clip at home") && name.ends_with(c.extension)) << name;
    const test::TProbe made = test::probe((folder / name).string());
    EXPECT_EQ(made.container, c.container);
    EXPECT_EQ(made.video_codec.empty(), !c.video);
    EXPECT_FALSE(made.audio_codec.empty());
  }
  // The stream came through our own transfer, with the site's header lines in place of ours.
  std::vector<test::TRequest> streams;
  for (const test::TRequest& r : site.requests())
    if (r.path() == "/clip.mp4") streams.push_back(r);
  ASSERT_FALSE(streams.empty());
  EXPECT_EQ(streams.front().header("Referer"), site.url("/watch.html"));
  EXPECT_NE(streams.front().header("User-Agent"), user_agent);
  EXPECT_FALSE(streams.front().header("User-Agent").empty());
  expect_idle();
}

// A YouTube link whose stream address answers 404 on the services' own road is asked of yt-dlp
// before the failure shows. The site here is local: the endpoints name it as YouTube's hosts.
TEST_F(TYtdlpJobFixture, AYoutubeLinkWhoseStreamIsGoneIsAskedOfYtdlpBeforeItFails) {
  const auto page = page_site("Home clip");
  test::TScriptServer site([&](const test::TRequest& r, test::TConnection& c) {
    if (r.path().starts_with("/watch")) {
      test::TRequest as_page = r;
      as_page.target = "/watch.html";
      return page(as_page, c);
    }
    page(r, c);  // "/v/..." and "/get_video..." answer 404
  });
  form.endpoints.youtube_domain = site.host();
  form.endpoints.youtube_site_host = site.host();
  form.endpoints.youtube_cache_host = site.host();
  start_direct(site.url("/watch?v=sKx4Ve2xq7E"), 0);
  EXPECT_TRUE(boxes.shown().empty()) << boxes.shown()[0].text.toStdString();
  const std::vector<test::TRequest> requests = site.requests();
  const auto first_of = [&](const std::string& prefix) {
    return std::find_if(requests.begin(), requests.end(),
                        [&](const test::TRequest& r) { return r.path().starts_with(prefix); });
  };
  // The services' own road first, to its stream; then yt-dlp read the page, and our transfer
  // fetched.
  ASSERT_NE(first_of("/get_video"), requests.end());
  ASSERT_NE(first_of("/clip.mp4"), requests.end());
  EXPECT_LT(first_of("/get_video"), first_of("/clip.mp4"));
  const std::set<std::string> names = folder.names();
  ASSERT_EQ(names.size(), 1u);
  EXPECT_TRUE(names.begin()->starts_with("Home clip")) << *names.begin();
  EXPECT_EQ(test::probe((folder / *names.begin()).string()).container, "avi");
  expect_idle();
}

// A stream that comes only as an HLS playlist of fragments: yt-dlp fetches it into a working file
// of the job's, which is converted and then goes; when the conversion fails it stays under the
// download's name, and the message says where.
TEST_F(TYtdlpJobFixture, AnHlsPlaylistIsFetchedByYtdlpAndConverted) {
  struct TCase {
    const char* what;
    const char* sound;  // FFmpeg's options for it
    int format;
    const char* saved;    // the file the job leaves
    const char* failure;  // the box's text, at its start; none when empty
  };
  const TCase cases[] = {
      {"converted", "-c:a aac", 0, "list.avi", ""},
      {"no sound for MP3", "-an", 5, "list.mp3_", "The download holds no sound to save as MP3"},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.what);
    test::TTempFolder served;
    ASSERT_EQ(
        std::system(("ffmpeg -nostdin -v error -y -f lavfi -i testsrc=duration=3:size=160x120:"
                     "rate=15 -f lavfi -i sine=frequency=440:duration=3 -c:v libx264 -g 15 " +
                     std::string(c.sound) +
                     " -f hls -hls_time 1 -hls_list_size 0 -hls_segment_filename '" + served.str() +
                     "/seg%d.ts' '" + served.str() + "/list.m3u8'")
                        .c_str()),
        0);
    test::TScriptServer site([&](const test::TRequest& r, test::TConnection& connection) {
      const std::string name = r.path().substr(r.path().rfind('/') + 1);
      std::error_code error;
      if (!std::filesystem::is_regular_file(served / name, error))
        return connection.reply("404 Not Found", "");
      connection.reply("200 OK", test::read_file(served / name),
                       {name.ends_with(".m3u8") ? "Content-Type: application/vnd.apple.mpegurl"
                                                : "Content-Type: video/mp2t"});
    });
    const std::size_t boxes_before = boxes.shown().size();
    start_direct(site.url("/hls/list.m3u8"), c.format);
    EXPECT_EQ(folder.names(), std::set<std::string>{c.saved}) << "working files stayed";
    if (*c.failure) {
      ASSERT_EQ(boxes.shown().size(), boxes_before + 1);
      const std::string text = boxes.shown().back().text.toStdString();
      EXPECT_TRUE(text.starts_with(c.failure)) << text;
      EXPECT_NE(text.find("The downloaded video was kept as \"" + (folder / c.saved).string()),
                std::string::npos)
          << text;
      EXPECT_EQ(test::probe((folder / c.saved).string()).video_codec, "h264");
    } else {
      EXPECT_EQ(boxes.shown().size(), boxes_before) << boxes.shown().back().text.toStdString();
      const test::TProbe made = test::probe((folder / c.saved).string());
      EXPECT_EQ(made.container, "avi");
      EXPECT_GT(made.duration, 2.0);
    }
    for (const std::string& name : folder.names()) std::filesystem::remove(folder / name);
    expect_idle();
  }
}

// A stream address that answers with a page (an expired or denied link) is no video, even as FLV,
// which would otherwise keep the download as it came.
TEST_F(TYtdlpJobFixture, AStreamThatAnswersWithAPageIsAFailureAndLeavesNothing) {
  const auto page = page_site("Denied clip");
  test::TScriptServer site([&](const test::TRequest& r, test::TConnection& c) {
    if (r.path() == "/clip.mp4")
      return c.reply("200 OK", "<html><body>Access denied</body></html>",
                     {"Content-Type: video/mp4"});
    page(r, c);
  });
  start_direct(site.url("/watch.html"), 2);
  ASSERT_EQ(boxes.shown().size(), 1u);
  EXPECT_EQ(boxes.shown()[0].text.toStdString(),
            "The stream's address answered with a page, not a video.");
  EXPECT_TRUE(folder.names().empty());
  expect_idle();
}

// Video and sound that a site serves apart, as whole files named in a DASH manifest.
struct TApartFixture : TYtdlpJobFixture {
  std::string picture, sound;  // an H.264 video without sound, and AAC sound alone
  std::string manifest =
      test::dash_manifest({"pic avc1.4d401f 160 120 300000"}, {"snd mp4a.40.2 64000"});
  test::TRangedBody served_sound{};

  void SetUp() override {
    TYtdlpJobFixture::SetUp();
    if (IsSkipped()) return;
    const std::string path = (folder / "made.mp4").string();
    ASSERT_TRUE(test::make_clip(path, "-an -c:v libx264 -f mp4", 3));
    picture = test::read_file(path);
    ASSERT_TRUE(test::make_clip(path, "-vn -c:a aac -b:a 64k -f mp4", 3));
    sound = test::read_file(path);
    std::filesystem::remove(path);
    served_sound.body = sound;
  }

  test::TScriptServer::THandler site() {
    return [this](const test::TRequest& r, test::TConnection& c) {
      if (r.path().ends_with("/clip.mpd"))
        return c.reply("200 OK", manifest, {"Content-Type: application/dash+xml"});
      if (r.path() == "/dash/pic.mp4") return serve_ranged(r, c, test::TRangedBody{picture});
      if (r.path() == "/dash/snd.m4a") return serve_ranged(r, c, served_sound);
      c.reply("404 Not Found", "");
    };
  }

  static std::size_t asked(const test::TScriptServer& site, const std::string& path) {
    std::size_t count = 0;
    for (const test::TRequest& r : site.requests()) count += r.path() == path;
    return count;
  }
};

// Both come through our own transfer under one gauge, and the converter joins them in one run;
// MP3 fetches the sound alone.
TEST_F(TApartFixture, BothComeThroughOurTransferUnderOneGaugeAndAreJoined) {
  test::TScriptServer server(site());
  start_direct(server.url("/dash/clip.mpd"), 4);
  EXPECT_TRUE(boxes.shown().empty()) << boxes.shown()[0].text.toStdString();
  ASSERT_EQ(folder.names(), std::set<std::string>{"clip.mp4"});
  test::TProbe made = test::probe((folder / "clip.mp4").string());
  EXPECT_EQ(made.video_codec, "h264");
  EXPECT_EQ(made.audio_codec, "aac");
  EXPECT_GT(made.duration, 2.5);
  EXPECT_GE(asked(server, "/dash/pic.mp4"), 1u);
  EXPECT_GE(asked(server, "/dash/snd.m4a"), 1u);
  // The gauge ended over the bytes of both.
  const std::string both = format_size(static_cast<std::int64_t>(picture.size() + sound.size()));
  EXPECT_EQ(size_text(), "  " + both + " of " + both);
  EXPECT_EQ(form.Gauge->percent(), 100);
  expect_idle();

  const std::size_t pictures = asked(server, "/dash/pic.mp4");
  start_direct(server.url("/dash/clip.mpd"), 5);
  EXPECT_TRUE(boxes.shown().empty()) << boxes.shown()[0].text.toStdString();
  ASSERT_TRUE(folder.names().contains("clip.mp3"));
  made = test::probe((folder / "clip.mp3").string());
  EXPECT_EQ(made.container, "mp3");
  EXPECT_TRUE(made.video_codec.empty());
  EXPECT_EQ(asked(server, "/dash/pic.mp4"), pictures) << "MP3 fetched the video";
  expect_idle();
}

// Stop while the sound comes keeps it for the next Start, which goes on from where it stopped.
TEST_F(TApartFixture, StopDuringTheSoundKeepsItAndStartGoesOn) {
  served_sound.gate = std::make_shared<test::TGate>();
  served_sound.gate_at = sound.size() / 2;
  served_sound.block = 1024;
  test::TScriptServer server(site());
  TFakeSiteOptions at_gate;
  at_gate.gate = served_sound.gate;
  at_gate.gate_at = served_sound.gate_at;
  const auto stop = during_transfer(at_gate, "clip.mp4.sound_", [&] { form.StopButton->click(); });
  start_direct(server.url("/dash/clip.mpd"), 4);
  EXPECT_TRUE(boxes.shown().empty()) << boxes.shown()[0].text.toStdString();
  EXPECT_EQ(folder.names(), std::set<std::string>{"clip.mp4.sound_"});
  const std::string said = form.MainStatusBar->outcome().toStdString();
  EXPECT_NE(said.find("of the sound arrived"), std::string::npos) << said;
  EXPECT_NE(said.find("clip.mp4.sound_"), std::string::npos) << said;
  EXPECT_EQ(asked(server, "/dash/pic.mp4"), 0u);
  expect_idle();

  // Another link of the same title asks first; kept, the sound stays and nothing else is left.
  const std::size_t shown = boxes.shown().size();
  start_direct(server.url("/another/clip.mpd"), 4);
  ASSERT_EQ(boxes.shown().size(), shown + 1);
  EXPECT_NE(boxes.shown().back().text.indexOf("clip.mp4.sound_"), -1);
  EXPECT_EQ(folder.names(), std::set<std::string>{"clip.mp4.sound_"});
  expect_idle();

  served_sound.gate.reset();
  start_direct(server.url("/dash/clip.mpd"), 4);
  EXPECT_EQ(boxes.shown().size(), shown + 1) << boxes.shown().back().text.toStdString();
  ASSERT_EQ(folder.names(), std::set<std::string>{"clip.mp4"});
  const test::TProbe made = test::probe((folder / "clip.mp4").string());
  EXPECT_EQ(made.video_codec, "h264");
  EXPECT_EQ(made.audio_codec, "aac");
  // The second Start asked the sound only from where the first stopped.
  std::vector<std::string> ranges;
  for (const test::TRequest& r : server.requests())
    if (r.path() == "/dash/snd.m4a") ranges.push_back(r.header("Range"));
  ASSERT_GE(ranges.size(), 2u);
  EXPECT_EQ(ranges.back().rfind("bytes=" + std::to_string(served_sound.gate_at), 0), 0u)
      << ranges.back();
  expect_idle();
}

TEST_F(TYtdlpJobFixture, ALinkNeitherRoadKnowsGetsTheLinkChecksMessageAndWhatYtdlpSaid) {
  test::TScriptServer site(page_site("Nothing here", false));
  start_direct(site.url("/watch.html"), 0);
  ASSERT_EQ(boxes.shown().size(), 1u);
  const std::string text = boxes.shown()[0].text.toStdString();
  EXPECT_TRUE(text.starts_with("No video to download\n\nyt-dlp: ")) << text;
  EXPECT_EQ(text.find("yt-dlp: yt-dlp"), std::string::npos) << text;
  EXPECT_NE(text.find("ERROR"), std::string::npos) << text;
  EXPECT_TRUE(folder.names().empty());
  expect_idle();

  // Without yt-dlp the link check's message stands alone, as it always did.
  ytdlp_setting_in_tests = "/nonexistent/yt-dlp";
  const std::size_t asked = site.requests().size();
  start_direct(site.url("/watch.html"), 0);
  ASSERT_EQ(boxes.shown().size(), 2u);
  EXPECT_EQ(boxes.shown()[1].text.toStdString(), "No video to download");
  EXPECT_EQ(site.requests().size(), asked);
}

// FLV on yt-dlp's road: what the converter cannot read is no Flash video taken on trust, as the
// old services' was, but a failed conversion that keeps the download and says where.
TEST_F(TYtdlpJobFixture, OnYtdlpsRoadFlvOfBytesTheConverterCannotReadIsAFailedConversion) {
  std::mt19937 draw(11);
  std::string noise(3 << 20, '\0');
  for (char& byte : noise) byte = static_cast<char>(draw());
  const std::string playlist =
      "#EXTM3U\n#EXT-X-VERSION:3\n#EXT-X-TARGETDURATION:2\n#EXT-X-MEDIA-SEQUENCE:0\n"
      "#EXTINF:2.0,\nhttps://127.0.0.1:1/hls/seg0.ts\n#EXTINF:2.0,\nhttps://127.0.0.1:1/hls/"
      "seg1.ts\n#EXTINF:2.0,\nhttps://127.0.0.1:1/hls/seg2.ts\n#EXT-X-ENDLIST\n";
  // FFmpeg writes an MP4's index at its end: the first half holds none.
  const std::string cut = mp4.substr(0, mp4.size() / 2);
  ASSERT_EQ(cut.find("moov"), std::string::npos);
  const struct {
    const char* what;
    const std::string* served;
  } cases[] = {{"random bytes", &noise}, {"an HLS playlist", &playlist}, {"a cut MP4", &cut}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    for (const std::string& name : folder.names()) std::filesystem::remove(folder / name);
    const auto page = page_site("Unreadable");
    test::TScriptServer site([&](const test::TRequest& r, test::TConnection& connection) {
      if (r.path() == "/clip.mp4")
        return connection.reply("200 OK", *c.served, {"Content-Type: video/mp4"});
      page(r, connection);
    });
    const std::size_t shown = boxes.shown().size();
    start_direct(site.url("/watch.html"), 2);
    ASSERT_EQ(boxes.shown().size(), shown + 1);
    const std::string text = boxes.shown().back().text.toStdString();
    const std::set<std::string> names = folder.names();
    ASSERT_EQ(names.size(), 1u);
    const std::string name = *names.begin();
    EXPECT_TRUE(name.starts_with("Unreadable") && name.ends_with(".flv_")) << name;
    EXPECT_TRUE(text.starts_with("The conversion failed (")) << text;
    EXPECT_TRUE(
        text.ends_with("The downloaded video was kept as \"" + (folder / name).string() + "\""))
        << text;
    EXPECT_TRUE(test::read_file(folder / name) == *c.served);
    EXPECT_TRUE(form.MainStatusBar->outcome().startsWith("Failed: "));
    expect_idle();
  }
}

// yt-dlp's answer as the test writes it, from a stand-in: what the real one gives for sites that
// cannot be served here (the sizes it names, long titles, video and sound apart over plain HTTP),
// every stream on the test's own server.
struct TToldJobFixture : TJobFixture {
  test::TStandIns stand_ins;
  std::optional<std::string> before = ytdlp_setting_in_tests;
  std::string picture, sound;  // an H.264 video without sound, and AAC sound alone

  void SetUp() override {
    const std::string path = (folder / "made.mp4").string();
    ASSERT_TRUE(test::make_clip(path, "-an -c:v libx264 -f mp4"));
    picture = test::read_file(path);
    ASSERT_TRUE(test::make_clip(path, "-vn -c:a aac -f mp4"));
    sound = test::read_file(path);
    std::filesystem::remove(path);
  }
  void TearDown() override { ytdlp_setting_in_tests = before; }

  // One stream of an answer, its codecs as yt-dlp names them ("none": not there); filesize: the
  // size that yt-dlp names as the file's own, none when 0.
  static std::string stream(const std::string& url, const char* vcodec, const char* acodec,
                            std::int64_t filesize = 0) {
    std::string json = "{\"url\": \"" + url + "\", \"protocol\": \"http\", \"ext\": \"mp4\", " +
                       "\"format_id\": \"" + vcodec + "\", \"vcodec\": \"" + vcodec +
                       "\", \"acodec\": \"" + acodec + "\"";
    if (filesize > 0) json += ", \"filesize\": " + std::to_string(filesize);
    return json + "}";
  }
  // yt-dlp's answer for the next Start: a video of that title, of one stream or of a video and
  // its sound apart.
  void answer(const std::string& title, const std::vector<std::string>& streams) {
    std::string json = "{\"id\": \"told\", \"title\": \"" + title + "\", ";
    if (streams.size() == 1)
      json += streams[0].substr(1);  // the stream's fields are the video's own
    else
      json += "\"requested_formats\": [" + streams[0] + ", " + streams[1] + "]}";
    ytdlp_setting_in_tests = stand_ins.told(json);
  }
  // Serves the picture and the sound with ranges; anything else is not found.
  test::TScriptServer::THandler apart_site() {
    return [this](const test::TRequest& r, test::TConnection& c) {
      if (r.path() == "/pic.mp4") return serve_ranged(r, c, test::TRangedBody{picture});
      if (r.path() == "/snd.m4a") return serve_ranged(r, c, test::TRangedBody{sound});
      c.reply("404 Not Found", "");
    };
  }
  void start_told(int format) {
    form.SaveAdvDirectoryEdit->setText(QString::fromStdString(folder.str()));
    form.LinkAdvEdit->setText("http://127.0.0.1:1/watch");
    form.AviALComboBox->setCurrentIndex(format);
    form.StartAdvToolButton->click();
  }
  std::string last_box() const {
    return boxes.shown().empty() ? "<no box>" : boxes.shown().back().text.toStdString();
  }
  static std::size_t asked(const test::TScriptServer& site, const std::string& path) {
    std::size_t count = 0;
    for (const test::TRequest& r : site.requests()) count += r.path() == path;
    return count;
  }
};

// An empty Link field is no link: the link check says so, and yt-dlp is never asked.
TEST_F(TToldJobFixture, AnEmptyLinkIsTurnedAwayWithoutAskingYtdlp) {
  ytdlp_setting_in_tests = stand_ins.program("error");
  for (const char* link : {"", "   "}) {
    SCOPED_TRACE(std::string("\"") + link + "\"");
    const std::size_t shown = boxes.shown().size();
    form.SaveAdvDirectoryEdit->setText(QString::fromStdString(folder.str()));
    form.LinkAdvEdit->setText(link);
    form.StartAdvToolButton->click();
    ASSERT_EQ(boxes.shown().size(), shown + 1);
    EXPECT_EQ(last_box(), "No video to download");
    EXPECT_TRUE(stand_ins.seen("error").empty()) << "yt-dlp was asked";
    EXPECT_TRUE(folder.names().empty());
    expect_idle();
  }
}

// A title as long as a name may be leaves room for the ending of the sound that waits beside the
// video, not only for the download's.
TEST_F(TToldJobFixture, ALongTitleLeavesRoomForTheSoundApartBesideIt) {
  test::TScriptServer site(apart_site());
  answer(std::string(245, 'T'), {stream(site.url("/pic.mp4"), "avc1.64000d", "none"),
                                 stream(site.url("/snd.m4a"), "none", "mp4a.40.2")});
  start_told(4);
  EXPECT_TRUE(boxes.shown().empty()) << last_box();
  const std::set<std::string> names = folder.names();
  ASSERT_EQ(names.size(), 1u);
  const std::string name = *names.begin();
  EXPECT_TRUE(name.starts_with(std::string(200, 'T')) && name.ends_with(".mp4")) << name;
  EXPECT_LE(name.size() + std::string_view(".sound_").size(), std::size_t{NAME_MAX}) << name;
  const test::TProbe made = test::probe((folder / name).string());
  EXPECT_EQ(made.video_codec, "h264");
  EXPECT_EQ(made.audio_codec, "aac");
  expect_idle();
}

// Where yt-dlp names a stream's size and the server names no length, a body that ends short of
// that size is a break, tried again and then a failure in the words of a body that ends short of
// the server's own length, the partial download kept; one that brings every byte is the video.
TEST_F(TToldJobFixture, AStreamThatEndsShortOfTheSizeYtdlpNamesIsABreak) {
  const std::string& video = picture;
  const std::size_t half = video.size() / 2;
  const struct {
    const char* what;
    bool length_told;  // the server sends a Content-Length
    std::size_t sent;  // then this much of the video, and closes
  } cases[] = {
      {"the server names the length", true, half},
      {"only yt-dlp names it", false, half},
      {"only yt-dlp names it, and all of it comes", false, video.size()},
  };
  std::vector<std::string> failures;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    for (const std::string& name : folder.names()) std::filesystem::remove(folder / name);
    test::TScriptServer site([&](const test::TRequest& r, test::TConnection& connection) {
      if (r.path() != "/clip.mp4") return connection.reply("404 Not Found", "");
      std::string head = "HTTP/1.1 200 OK\r\nContent-Type: video/mp4\r\n";
      if (c.length_told) head += "Content-Length: " + std::to_string(video.size()) + "\r\n";
      connection.send(head + "\r\n" + video.substr(0, c.sent));
      connection.close();
    });
    answer("Cut clip", {stream(site.url("/clip.mp4"), "avc1.64000d", "none", video.size())});
    const std::size_t shown = boxes.shown().size();
    start_told(4);
    if (c.sent == video.size()) {
      EXPECT_EQ(boxes.shown().size(), shown) << last_box();
      EXPECT_EQ(folder.names(), std::set<std::string>{"Cut clip.mp4"});
      EXPECT_EQ(test::probe((folder / "Cut clip.mp4").string()).video_codec, "h264");
    } else {
      ASSERT_EQ(boxes.shown().size(), shown + 1);
      failures.push_back(last_box());
      EXPECT_EQ(folder.names(), std::set<std::string>{"Cut clip.mp4_"});
      EXPECT_TRUE(test::read_file(folder / "Cut clip.mp4_") == video.substr(0, c.sent));
      // Tried again before it failed.
      EXPECT_GE(asked(site, "/clip.mp4"), 2u);
    }
    expect_idle();
  }
  ASSERT_EQ(failures.size(), 2u);
  const std::string words = "The connection broke off at " + format_size(half) + " of " +
                            format_size(video.size()) + " and did not come back after ";
  const std::string kept = "The partial download is kept as \"" + folder.str() + "/Cut clip.mp4_\"";
  for (const std::string& failure : failures) {
    EXPECT_TRUE(failure.starts_with(words)) << failure;
    EXPECT_NE(failure.find(kept), std::string::npos) << failure;
  }
}

// Video and sound apart must fit the folder together, before the first byte of either; what is
// too large is named for what it is, whether yt-dlp names its size or its server does.
TEST_F(TToldJobFixture, AVideoAndItsSoundApartMustFitTogetherBeforeTheirFirstByte) {
  if (::geteuid() != 0) GTEST_SKIP() << "a small file system of its own takes root to mount";
  ASSERT_EQ(test::run_command("mount -t tmpfs -o size=4m tmpfs '" + folder.str() + "' && echo ok"),
            "ok\n");
  struct TUnmount {
    std::string at;
    ~TUnmount() { test::run_command("umount '" + at + "'"); }
  } unmount{folder.str()};
  const std::int64_t huge = 5000000000;
  const struct {
    const char* what;
    std::int64_t video_size, sound_size;  // as yt-dlp names them; 0: not named
    bool sound_length_huge;               // the sound's server names a length of 5 GB
    const char* message;
  } cases[] = {
      {"each fits alone, not both", 3000000, 3000000, false,
       "The video and its sound are 6.00 Mb together, but the save folder has only 4.19 Mb free."},
      {"yt-dlp names a sound too large", 0, huge, false,
       "The sound is 5000.00 Mb, but the save folder has only 4.19 Mb free."},
      {"the sound's server names one too large", 0, 0, true,
       "The sound is 5000.00 Mb, but the save folder has only 4.19 Mb free."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    test::TScriptServer site([&](const test::TRequest& r, test::TConnection& connection) {
      if (r.path() == "/snd.m4a" && c.sound_length_huge) {
        connection.send("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(huge) + "\r\n\r\n");
        return connection.close();
      }
      apart_site()(r, connection);
    });
    answer("Too much", {stream(site.url("/pic.mp4"), "avc1.64000d", "none", c.video_size),
                        stream(site.url("/snd.m4a"), "none", "mp4a.40.2", c.sound_size)});
    const std::size_t shown = boxes.shown().size();
    start_told(4);
    ASSERT_EQ(boxes.shown().size(), shown + 1);
    EXPECT_EQ(last_box(), c.message);
    EXPECT_EQ(asked(site, "/pic.mp4"), 0u);
    if (!c.sound_length_huge) {
      EXPECT_EQ(asked(site, "/snd.m4a"), 0u) << "not before the first byte";
    }
    EXPECT_TRUE(folder.names().empty());
    expect_idle();
  }
}

// A stream of two apart that fails says which of them it was; a single stream's failure reads as
// it always did.
TEST_F(TToldJobFixture, AFailedStreamOfTwoApartSaysWhichItWas) {
  const struct {
    const char* what;
    const char* missing;  // the path that answers 404
    bool apart;
    const char* message;
  } cases[] = {
      {"the sound", "/snd.m4a", true, "The sound stream: HTTP/1.1 404 Not Found."},
      {"the video", "/pic.mp4", true, "The video stream: HTTP/1.1 404 Not Found."},
      {"a single stream", "/pic.mp4", false, "HTTP/1.1 404 Not Found."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    test::TScriptServer site([&](const test::TRequest& r, test::TConnection& connection) {
      if (r.path() == c.missing) return connection.reply("404 Not Found", "");
      apart_site()(r, connection);
    });
    const std::string picture_stream = stream(site.url("/pic.mp4"), "avc1.64000d", "none");
    if (c.apart)
      answer("Gone", {picture_stream, stream(site.url("/snd.m4a"), "none", "mp4a.40.2")});
    else
      answer("Gone", {picture_stream});
    const std::size_t shown = boxes.shown().size();
    start_told(4);
    ASSERT_EQ(boxes.shown().size(), shown + 1);
    EXPECT_EQ(last_box(), c.message);
    EXPECT_TRUE(folder.names().empty());
    expect_idle();
  }
}

// What yt-dlp fetched itself and the conversion could not take stays under the download's name:
// the next Start of the same link converts it again instead of fetching it again, says again
// where it is kept while it cannot become the video, and removes it once it has.
TEST_F(TYtdlpJobFixture, AWholeDownloadThatYtdlpFetchedIsConvertedAgainNotFetchedAgain) {
  const struct {
    const char* what;
    const char* sound;  // FFmpeg's options for it
    int format;
    const char* kept;     // what the first Start keeps
    bool converts_later;  // the next Start saves the video
  } cases[] = {
      {"MP3 of a video without sound", "-an", 5, "list.mp3_", false},
      {"a converter that could not be written", "-c:a aac", 0, "list.avi_", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    test::TTempFolder served;
    ASSERT_EQ(
        std::system(("ffmpeg -nostdin -v error -y -f lavfi -i testsrc=duration=3:size=160x120:"
                     "rate=15 -f lavfi -i sine=frequency=440:duration=3 -c:v libx264 -g 15 " +
                     std::string(c.sound) +
                     " -f hls -hls_time 1 -hls_list_size 0 -hls_segment_filename '" + served.str() +
                     "/seg%d.ts' '" + served.str() + "/list.m3u8'")
                        .c_str()),
        0);
    std::atomic<int> segments{0};
    test::TScriptServer site([&](const test::TRequest& r, test::TConnection& connection) {
      const std::string name = r.path().substr(r.path().rfind('/') + 1);
      std::error_code error;
      if (!std::filesystem::is_regular_file(served / name, error))
        return connection.reply("404 Not Found", "");
      if (name.ends_with(".ts")) ++segments;
      connection.reply("200 OK", test::read_file(served / name),
                       {name.ends_with(".m3u8") ? "Content-Type: application/vnd.apple.mpegurl"
                                                : "Content-Type: video/mp2t"});
    });
    const std::string kept = (folder / c.kept).string();
    const std::string kept_words = "The downloaded video was kept as \"" + kept + "\"";
    // The first Start: files may grow to 1 MB, so the download fits but the converter does not,
    // as on a disk that is full for a while.
    rlimit before{};
    ::getrlimit(RLIMIT_FSIZE, &before);
    rlimit small = before;
    if (c.converts_later) small.rlim_cur = 1000000;
    ::setrlimit(RLIMIT_FSIZE, &small);
    const auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
    const std::size_t shown = boxes.shown().size();
    start_direct(site.url("/hls/list.m3u8"), c.format);
    ::setrlimit(RLIMIT_FSIZE, &before);
    std::signal(SIGXFSZ, old_handler);
    ASSERT_EQ(boxes.shown().size(), shown + 1);
    EXPECT_TRUE(boxes.shown().back().text.toStdString().ends_with(kept_words))
        << boxes.shown().back().text.toStdString();
    ASSERT_EQ(folder.names(), std::set<std::string>{c.kept});
    const std::string download = test::read_file(kept);
    const int fetched = segments;
    ASSERT_GT(fetched, 0);

    start_direct(site.url("/hls/list.m3u8"), c.format);
    EXPECT_EQ(segments, fetched) << "fetched again";
    if (c.converts_later) {
      EXPECT_EQ(boxes.shown().size(), shown + 1) << boxes.shown().back().text.toStdString();
      EXPECT_EQ(folder.names(), std::set<std::string>{"list.avi"});
      EXPECT_EQ(test::probe((folder / "list.avi").string()).container, "avi");
    } else {
      ASSERT_EQ(boxes.shown().size(), shown + 2);
      EXPECT_TRUE(boxes.shown().back().text.toStdString().ends_with(kept_words))
          << boxes.shown().back().text.toStdString();
      EXPECT_EQ(folder.names(), std::set<std::string>{c.kept});
      EXPECT_TRUE(test::read_file(kept) == download);
    }
    for (const std::string& name : folder.names()) std::filesystem::remove(folder / name);
    expect_idle();
  }
}

}  // namespace
}  // namespace clipwell
