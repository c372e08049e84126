// The download job as the user runs it: the real window on the offscreen platform, its proxy
// pointed at the fake video site, message boxes answered by the test.

#include <gtest/gtest.h>

#include <QKeyEvent>
#include <QTimer>

#include "app/main_unit.h"
#include "dialogs.h"
#include "fake_site.h"
#include "form_setup.h"
#include "temp_folder.h"

namespace clipwell {
namespace {

using test::TFakeSite;
using test::TFakeSiteOptions;

const std::string youtube_link = "http://www.youtube.com/watch?v=sKx4Ve2xq7E";
const std::string google_link = "http://video.google.com/videoplay?docid=-3081525830317295062";

std::string video_bytes(std::size_t size) {
  std::string bytes(size, '\0');
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>(i * 7 + i / 251);
  return bytes;
}

struct TJobFixture : ::testing::Test {
  test::TTempFolder folder;
  test::TBoxAnswerer boxes;
  T_mainForm form;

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
};

TEST_F(TJobFixture, YoutubeLinkLandsAsTheTargetFile) {
  TFakeSiteOptions options;
  options.video = video_bytes(1500000);
  TFakeSite site(options);
  start(site, "  " + youtube_link + " ", 2);

  EXPECT_TRUE(boxes.shown().empty());
  EXPECT_EQ(folder.names(), std::set<std::string>{"Clip live.flv"});
  EXPECT_EQ(test::read_file(folder / "Clip live.flv"), options.video);
  expect_idle();
  EXPECT_EQ(form.MainStatusBar->gauge()->position(), 100);
  EXPECT_EQ(size_text(), "  1.50 Mb of 1.50 Mb");
  EXPECT_TRUE(form.progress().stop_requested);

  // The token address, with the cookie that the title page set.
  const auto streams =
      site.requests_to("http://www.youtube.com/get_video.php?video_id=sKx4Ve2xq7E&t=");
  ASSERT_EQ(streams.size(), 1u);
  EXPECT_EQ(streams[0].target,
            "http://www.youtube.com/get_video.php?video_id=sKx4Ve2xq7E&t=vjVQa1PpcFM");
  EXPECT_EQ(streams[0].header("Cookie"), "VISITOR_INFO1_LIVE=k3y");
}

TEST_F(TJobFixture, YoutubeWithoutTokenFallsBackToTheCache) {
  TFakeSiteOptions options;
  options.video = video_bytes(50000);
  options.token_redirect = false;
  options.title_page_missing = true;  // and the name comes from the link
  TFakeSite site(options);
  form.AviALComboBox->addItem("another");  // an index past the formats: no extension, no output
  start(site, youtube_link, 4);
  EXPECT_TRUE(boxes.shown().empty());
  EXPECT_TRUE(folder.names().empty());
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
  TFakeSite site(options);
  start(site, google_link, 2);
  EXPECT_EQ(folder.names(), std::set<std::string>{"Clip live.flv"});
  EXPECT_EQ(test::read_file(folder / "Clip live.flv"), options.video);
  EXPECT_EQ(site.requests_to("http://vp.video.google.com/videodownload?version=0&secureurl=" +
                             options.secure_url + "&sigh=" + options.signature)
                .size(),
            1u);
  EXPECT_EQ(size_text(), "");
  EXPECT_EQ(form.MainStatusBar->gauge()->position(), 100);
}

TEST_F(TJobFixture, StopDuringTheTransferKeepsWhatArrived) {
  TFakeSiteOptions options;
  options.video = video_bytes(2000000);
  options.block_pause = std::chrono::milliseconds(20);
  TFakeSite site(options);
  // Stop is pressed once the transfer shows progress.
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
  EXPECT_LT(kept.size(), options.video.size());
  EXPECT_EQ(kept, options.video.substr(0, kept.size()));
  EXPECT_EQ(size_text(),
            "  " + format_size(static_cast<std::int64_t>(kept.size())) + " of 2.00 Mb");
  EXPECT_EQ(form.MainStatusBar->gauge()->position(), 100);
  EXPECT_TRUE(boxes.shown().empty());
  expect_idle();
}

TEST_F(TJobFixture, StopOnAStalledChunkedTransferActsWhileNothingArrives) {
  TFakeSiteOptions options;
  options.video = video_bytes(40000);
  options.chunked = true;
  options.block_size = 20000;
  options.block_pause = std::chrono::seconds(30);  // the second block never comes in time
  TFakeSite site(options);
  QTimer::singleShot(400, [&] { form.StopButton->click(); });
  const auto started = std::chrono::steady_clock::now();
  start(site, youtube_link, 2);
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
  EXPECT_EQ(test::read_file(folder / "Clip live.flv"), options.video.substr(0, 20000));
  EXPECT_TRUE(boxes.shown().empty());  // "Not Connected" of the cut is not an error
  expect_idle();
}

TEST_F(TJobFixture, StopBeforeTheTransferHasNoEffect) {
  TFakeSiteOptions options;
  options.video = video_bytes(100000);
  options.title_delay = std::chrono::milliseconds(400);
  TFakeSite site(options);
  QTimer::singleShot(100, [&] { form.StopButton->click(); });
  start(site, youtube_link, 2);
  EXPECT_EQ(test::read_file(folder / "Clip live.flv"), options.video);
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
  form.PortALEdit->setText("12a");
  form.SaveAdvDirectoryEdit->setText(QString::fromStdString(folder.str()));
  form.LinkAdvEdit->setText(QString::fromStdString(youtube_link));
  form.StartAdvToolButton->click();
  ASSERT_EQ(boxes.shown().size(), 1u);
  EXPECT_EQ(boxes.shown()[0].text, "'12a' is not a valid integer value.");
  EXPECT_TRUE(site.requests().empty());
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

TEST_F(TJobFixture, ClosingDuringAJobTakesEffectWhenItHasReturned) {
  TFakeSiteOptions options;
  options.video = video_bytes(400000);
  options.block_pause = std::chrono::milliseconds(5);
  TFakeSite site(options);
  form.show();
  QTimer::singleShot(50, [&] { form.close(); });
  bool visible_at_end = false;
  QTimer probe;
  QObject::connect(&probe, &QTimer::timeout, [&] { visible_at_end = form.isVisible(); });
  probe.start(5);
  start(site, youtube_link, 2);
  probe.stop();
  EXPECT_TRUE(visible_at_end);
  EXPECT_EQ(test::read_file(folder / "Clip live.flv"), options.video);
  QApplication::processEvents();
  EXPECT_FALSE(form.isVisible());
}

}  // namespace
}  // namespace clipwell
