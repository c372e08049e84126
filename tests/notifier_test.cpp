// The saved-file notification against a real D-Bus daemon, with a small notification service that
// this test registers on it.
#include "app/notifier.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDeadlineTimer>
#include <QDesktopServices>
#include <QProcess>
#include <QUrl>
#include <QVariantMap>
#include <functional>

#include "app/job_texts.h"
#include "app/main_unit.h"
#include "dialogs.h"
#include "fake_site.h"
#include "form_setup.h"
#include "temp_folder.h"

namespace clipwell {
namespace {

bool spin_until(const std::function<bool()>& done) {
  const QDeadlineTimer deadline(10000);
  while (!done() && !deadline.hasExpired())
    QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
  return done();
}

struct TNotifyCall {
  QString app_name, icon, summary, body;
  QStringList actions;
  QVariantMap hints;
};

// What a desktop's notification service offers, as far as this program uses it.
class TFakeNotifications : public QObject {
  Q_OBJECT
  Q_CLASSINFO("D-Bus Interface", "org.freedesktop.Notifications")
 public:
  std::vector<TNotifyCall> calls;
  QStringList capabilities = {"actions", "body"};

 public slots:
  QStringList GetCapabilities() { return capabilities; }
  uint Notify(const QString& app_name, uint, const QString& icon, const QString& summary,
              const QString& body, const QStringList& actions, const QVariantMap& hints, int) {
    calls.push_back({app_name, icon, summary, body, actions, hints});
    return 40 + static_cast<uint>(calls.size());
  }
};

// Records what the program asks the desktop to open.
class TOpened : public QObject {
  Q_OBJECT
 public:
  std::vector<QUrl> urls;
 public slots:
  void open(const QUrl& url) { urls.push_back(url); }
};

struct TNotifierFixture : ::testing::Test {
  QProcess daemon;
  QString address;
  TOpened opened;

  void SetUp() override {
    daemon.start("dbus-daemon", {"--session", "--nofork", "--print-address=1"});
    ASSERT_TRUE(daemon.waitForStarted());
    ASSERT_TRUE(daemon.waitForReadyRead(10000));
    address = QString::fromUtf8(daemon.readLine()).trimmed();
    ASSERT_FALSE(address.isEmpty());
    QDesktopServices::setUrlHandler("file", &opened, "open");
  }
  void TearDown() override {
    QDesktopServices::unsetUrlHandler("file");
    for (const char* name : {"service", "client"}) QDBusConnection::disconnectFromBus(name);
    daemon.terminate();
    daemon.waitForFinished();
  }
  QDBusConnection connect(const char* name) { return QDBusConnection::connectToBus(address, name); }

  void invoke(QDBusConnection& bus, uint id, const QString& action) {
    QDBusMessage signal = QDBusMessage::createSignal(
        "/org/freedesktop/Notifications", "org.freedesktop.Notifications", "ActionInvoked");
    signal << id << action;
    ASSERT_TRUE(bus.send(signal));
  }
};

TEST_F(TNotifierFixture, SaysWhatWasSavedAndItsActionOpensTheFolder) {
  QDBusConnection service = connect("service");
  ASSERT_TRUE(service.isConnected());
  TFakeNotifications notifications;
  ASSERT_TRUE(service.registerObject("/org/freedesktop/Notifications", &notifications,
                                     QDBusConnection::ExportAllSlots));
  ASSERT_TRUE(service.registerService("org.freedesktop.Notifications"));

  TNotifier notifier(connect("client"));
  notifier.saved("/tmp/clipwell videos/Clip live.avi");
  // The call has left, but the service (on this very thread) has not answered: nothing waited.
  EXPECT_TRUE(notifications.calls.empty());
  ASSERT_TRUE(spin_until([&] { return !notifications.calls.empty(); }));
  const TNotifyCall& call = notifications.calls[0];
  EXPECT_EQ(call.app_name, "clipwell");
  EXPECT_EQ(call.summary, "Saved Clip live.avi");
  EXPECT_EQ(call.body, "/tmp/clipwell videos");
  EXPECT_EQ(call.icon, application_id);
  // Actions come as pairs of a key and the words on its button.
  ASSERT_EQ(call.actions.size(), 4);
  EXPECT_EQ(call.actions[1], "Open Video");
  EXPECT_EQ(call.actions[3], "Open Folder");
  EXPECT_EQ(call.hints.value("desktop-entry").toString(), application_id);

  // Another program's notification opens nothing; this one's opens the folder, the video with
  // the desktop's player, and the folder again for a click on the notification itself.
  invoke(service, 7, call.actions[2]);
  invoke(service, 41, call.actions[2]);
  ASSERT_TRUE(spin_until([&] { return !opened.urls.empty(); }));
  invoke(service, 41, call.actions[0]);
  ASSERT_TRUE(spin_until([&] { return opened.urls.size() == 2; }));
  invoke(service, 41, "default");
  ASSERT_TRUE(spin_until([&] { return opened.urls.size() == 3; }));
  QCoreApplication::processEvents();
  ASSERT_EQ(opened.urls.size(), 3u);
  EXPECT_EQ(opened.urls[0], QUrl::fromLocalFile("/tmp/clipwell videos"));
  EXPECT_EQ(opened.urls[1], QUrl::fromLocalFile("/tmp/clipwell videos/Clip live.avi"));
  EXPECT_EQ(opened.urls[2], QUrl::fromLocalFile("/tmp/clipwell videos"));

  // Once the notification has closed, its actions open nothing.
  QDBusMessage closed = QDBusMessage::createSignal(
      "/org/freedesktop/Notifications", "org.freedesktop.Notifications", "NotificationClosed");
  closed << 41u << 2u;
  ASSERT_TRUE(service.send(closed));
  invoke(service, 41, call.actions[0]);
  const QDeadlineTimer settle(300);
  while (!settle.hasExpired()) QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
  EXPECT_EQ(opened.urls.size(), 3u);
}

// The window sends it when a job ends with its file, over the session bus.
TEST_F(TNotifierFixture, AJobThatSavesItsFileSaysSo) {
  QDBusConnection service = connect("service");
  TFakeNotifications notifications;
  ASSERT_TRUE(service.registerObject("/org/freedesktop/Notifications", &notifications,
                                     QDBusConnection::ExportAllSlots));
  ASSERT_TRUE(service.registerService("org.freedesktop.Notifications"));
  qputenv("DBUS_SESSION_BUS_ADDRESS", address.toUtf8());

  test::TFakeSiteOptions options;
  options.video = std::string(30000, 'v');
  test::TFakeSite site(options);
  test::TTempFolder folder;
  test::TBoxAnswerer boxes;
  T_mainForm form;
  test::fill_in(form, site, folder.str(), "http://www.youtube.com/watch?v=sKx4Ve2xq7E");
  form.AviALComboBox->setCurrentIndex(2);
  form.StartAdvToolButton->click();
  ASSERT_TRUE(boxes.shown().empty());
  ASSERT_TRUE(spin_until([&] { return !notifications.calls.empty(); }));
  EXPECT_EQ(notifications.calls[0].summary, "Saved Clip live.flv");
  EXPECT_EQ(notifications.calls[0].body.toStdString(), folder.str());
  // The window says it too, for a screen reader.
  EXPECT_EQ(form.MainStatusBar->outcome(), "Saved Clip live.flv.");
  QDBusConnection::disconnectFromBus(QDBusConnection::sessionBus().name());
  qunsetenv("DBUS_SESSION_BUS_ADDRESS");
}

// A folder's name is plain text: a service that reads markup in bodies gets it escaped, one that
// does not gets it as it is.
TEST_F(TNotifierFixture, TheFolderReachesTheServiceAsPlainText) {
  const QString folder = "/tmp/Tom & Jerry <b>bold</b> <img src=x>";
  const std::pair<QStringList, QString> services[] = {
      {{"actions", "body", "body-markup"},
       "/tmp/Tom &amp; Jerry &lt;b&gt;bold&lt;/b&gt; &lt;img src=x&gt;"},
      {{"actions", "body"}, folder}};
  for (const auto& [capabilities, body] : services) {
    QDBusConnection service = connect("service");
    TFakeNotifications notifications;
    notifications.capabilities = capabilities;
    ASSERT_TRUE(service.registerObject("/org/freedesktop/Notifications", &notifications,
                                       QDBusConnection::ExportAllSlots));
    ASSERT_TRUE(service.registerService("org.freedesktop.Notifications"));
    TNotifier notifier(connect("client"));
    // Two at once, before the service has said what it reads: both go out, in order.
    notifier.saved(folder + "/Clip & <i>live.avi");
    notifier.saved(folder + "/Second.avi", "Saved the first 272 Kb of 963 Kb as Second.avi");
    ASSERT_TRUE(spin_until([&] { return notifications.calls.size() == 2; }));
    // The summary is plain text to every service.
    EXPECT_EQ(notifications.calls[0].summary, "Saved Clip & <i>live.avi");
    EXPECT_EQ(notifications.calls[1].summary, "Saved the first 272 Kb of 963 Kb as Second.avi");
    for (const TNotifyCall& call : notifications.calls) EXPECT_EQ(call.body, body);
    service.unregisterService("org.freedesktop.Notifications");
    service.unregisterObject("/org/freedesktop/Notifications");
    for (const char* name : {"service", "client"}) QDBusConnection::disconnectFromBus(name);
  }
}

TEST(SavedSummary, TellsACutShortVideoFromAWholeOne) {
  const std::tuple<std::int64_t, std::int64_t, const char*> cases[] = {
      {986112, 986112, "Saved Clip live.avi"},  // whole
      {500, 0, "Saved Clip live.avi"},          // no size announced: nothing to compare with
      {278528, 986112, "Saved the first 272 Kb of 963 Kb as Clip live.avi"},
      {1500000, 2000000, "Saved the first 1.50 Mb of 2.00 Mb as Clip live.avi"}};
  for (const auto& [received, total, summary] : cases)
    EXPECT_EQ(saved_summary("/tmp/videos/Clip live.avi", received, total), summary);
  EXPECT_EQ(overwrite_question_about("/tmp/videos/Clip live.avi"),
            "The target file \"Clip live.avi\" already exists. Do you want overwrite it?");
}

TEST_F(TNotifierFixture, WithoutAServiceOrABusNothingHappens) {
  QDBusConnection service = connect("service");
  TNotifier notifier(connect("client"));
  notifier.saved("/tmp/Clip live.avi");
  // The bus answers the call with an error; a stray action signal finds no notification.
  invoke(service, 1, "open-folder");
  const QDeadlineTimer settle(300);
  while (!settle.hasExpired()) QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
  EXPECT_TRUE(opened.urls.empty());

  TNotifier unconnected(QDBusConnection("no such bus"));
  unconnected.saved("/tmp/Clip live.avi");
  EXPECT_TRUE(opened.urls.empty());
}

}  // namespace
}  // namespace clipwell

#include "notifier_test.moc"
