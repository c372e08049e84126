// The settings store and its load, with the real window on a private home folder per test.

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <atomic>
#include <csignal>
#include <iostream>
#include <mutex>
#include <thread>

#include <qt6keychain/keychain.h>
#include <QAccessible>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QDBusVariant>
#include <QFile>
#include <QKeyEvent>
#include <QRandomGenerator>
#include <QSettings>
#include <QStandardPaths>
#include <QTimer>

#include "app/main_unit.h"
#include "app/settings_binding.h"
#include "dialogs.h"
#include "failures.h"
#include "media.h"
#include "process.h"
#include "settings/password.h"
#include "settings/settings_store.h"
#include "temp_folder.h"

namespace clipwell {
namespace {

namespace fs = std::filesystem;

struct TSettingsFixture : ::testing::Test {
  test::TTempFolder home;
  test::TBoxAnswerer boxes;
  fs::path settings_file;
  std::string documents;

  void SetUp() override {
    qputenv("HOME", QByteArray::fromStdString(home.str()));
    qputenv("XDG_CONFIG_HOME", QByteArray::fromStdString((home / ".config").string()));
    qputenv("XDG_DATA_HOME", QByteArray::fromStdString((home / ".local/share").string()));
    QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope,
                       QString::fromStdString((home / ".config").string()));
    settings_file = home / ".config/tarnwick/clipwell.conf";
    documents = QStandardPaths::writableLocation(QStandardPaths::DocumentsLocation).toStdString();
    fs::create_directories(documents);
  }

  // What the store holds under a name, as raw text; nullopt when absent.
  std::optional<std::string> raw(const char* name) {
    QSettings store(QSettings::NativeFormat, QSettings::UserScope, "tarnwick", "clipwell");
    if (!store.contains(name)) return std::nullopt;
    return store.value(name).toString().toStdString();
  }

  void put(const char* name, const QVariant& value) {
    QSettings store(QSettings::NativeFormat, QSettings::UserScope, "tarnwick", "clipwell");
    store.setValue(name, value);
  }

  // A new run of the program: a window, created and first activated.
  std::unique_ptr<T_mainForm> start() {
    auto form = std::make_unique<T_mainForm>();
    form->show();
    form->activateWindow();
    QApplication::processEvents();
    return form;
  }

  // An X server of this test's own, where the keychain's prompter shows its prompts. Its display,
  // empty when it did not start; it ends with the fixture.
  std::unique_ptr<test::TChildProcess> display_server;
  std::string start_display() {
    const fs::path number = home / "display";
    display_server = std::make_unique<test::TChildProcess>(
        std::vector<std::string>{"sh", "-c",
                                 "exec Xvfb -displayfd 3 -nolisten tcp -screen 0 800x600x24 3>'" +
                                     number.string() + "' 2>/dev/null"});
    if (!test::wait_until([&] { return test::read_file(number).ends_with("\n"); })) return {};
    const std::string text = test::read_file(number);
    return ":" + text.substr(0, text.size() - 1);
  }

  // A desktop keychain of this test's own: a session bus, and a keyring daemon on it whose
  // control socket lies in this test's home, so that suites running at once never share one.
  // With a display, the prompter that the bus starts for the keyring shows its prompts there.
  // The bus ends with the returned process; null when either failed to start.
  // Made with an empty login keyring, unlocked; without one (new_account), the first secret
  // kept meets the prompt that creates a keyring.
  std::unique_ptr<test::TChildProcess> start_keychain(const std::string& display = {},
                                                      bool new_account = false) {
    const fs::path bus = home / "bus", runtime = home / "run";
    fs::create_directories(runtime);
    fs::permissions(runtime, fs::perms::owner_all);
    // What the programs that the bus starts find in their environment: the prompter looks for
    // its bus there.
    std::map<std::string, std::string> started{
        {"DBUS_SESSION_BUS_ADDRESS", "unix:path=" + bus.string()}};
    if (!display.empty())
      started.insert(
          {{"DISPLAY", display}, {"NO_AT_BRIDGE", "1"}, {"GSETTINGS_BACKEND", "memory"}});
    auto daemon = std::make_unique<test::TChildProcess>(
        std::vector<std::string>{"dbus-daemon", "--session", "--nofork", "--nopidfile",
                                 "--address=unix:path=" + bus.string()},
        started);
    if (!test::wait_until([&] { return fs::exists(bus); }, std::chrono::seconds(10))) return {};
    const std::string address = "unix:path=" + bus.string();
    qputenv("DBUS_SESSION_BUS_ADDRESS", QByteArray::fromStdString(address));
    if (std::system(((new_account ? "" : "echo -n pw | ") +
                     std::string("DBUS_SESSION_BUS_ADDRESS='") + address + "' XDG_RUNTIME_DIR='" +
                     runtime.string() + "' gnome-keyring-daemon " +
                     (new_account ? "--start" : "--unlock") + " --components=secrets >/dev/null")
                        .c_str()) != 0)
      return {};
    return daemon;
  }

  // Locks the keyring, as a desktop does when the login did not unlock it: the next use of a
  // secret in it meets the prompt for its password. True when it is locked.
  static bool lock_keychain() {
    const QString login = "/org/freedesktop/secrets/collection/login";
    QDBusMessage lock =
        QDBusMessage::createMethodCall("org.freedesktop.secrets", "/org/freedesktop/secrets",
                                       "org.freedesktop.Secret.Service", "Lock");
    lock << QVariant::fromValue(QList<QDBusObjectPath>{QDBusObjectPath(login)});
    QDBusConnection::sessionBus().call(lock);
    QDBusMessage ask = QDBusMessage::createMethodCall("org.freedesktop.secrets", login,
                                                      "org.freedesktop.DBus.Properties", "Get");
    ask << "org.freedesktop.Secret.Collection"
        << "Locked";
    const QDBusMessage locked = QDBusConnection::sessionBus().call(ask);
    return locked.arguments().value(0).value<QDBusVariant>().variant().toBool();
  }

  static void choose(QComboBox* list, int index) {
    list->setCurrentIndex(index);
    emit list->activated(index);
  }

  // Types typed and one key more into the password field while the user cancels the keychain's
  // one prompt: every key reaches the field in its order, nothing is stored, no key file is
  // made, and the user hears it once.
  void expect_a_cancelled_prompt_to_decline(const std::string& display, T_mainForm& form,
                                            const std::string& typed);
};

TEST_F(TSettingsFixture, FirstStartCreatesNothing) {
  const auto form = start();
  EXPECT_FALSE(fs::exists(settings_file));
  EXPECT_EQ(form->window_height(), 350);
  EXPECT_FALSE(form->ProxyALCheckBox->isChecked());
  EXPECT_FALSE(form->ServerALEdit->isEnabled());
  EXPECT_EQ(form->SaveAdvDirectoryEdit->text().toStdString(), documents);
  EXPECT_EQ(form->windowTitle(), "clipwell light");
  EXPECT_EQ(form->MainStatusBar->version_panel()->text(), "Version: 3.1.4.0");
  EXPECT_EQ(form->language_code, 10000);
}

// The binding alone, with controls of its own and no window: what is stored goes into its
// controls, and it asks the window for the rest in the load's order, the proxy's handler last,
// once the fields hold what was stored.
TEST_F(TSettingsFixture, TheBindingLoadsIntoItsControlsAndAsksTheWindowInTheLoadsOrder) {
  const fs::path saved = home / "saved";
  fs::create_directories(saved);
  struct TCase {
    const char* name;
    bool stored;
    bool proxy;
    std::vector<std::string> calls;
  };
  const TCase cases[] = {
      {"first start", false, false, {"language 10000"}},
      {"no proxy", true, false, {"language 1031", "download", "fold"}},
      {"proxy", true, true, {"language 1031", "download", "proxy at proxy.lan"}},
  };
  for (const TCase& c : cases) {
    QSettings(QSettings::NativeFormat, QSettings::UserScope, "tarnwick", "clipwell").clear();
    if (c.stored) {
      put("language", "1031");
      put("format", "2");
      put("download", "2");
      put("path", QString::fromStdString(saved.string()));
      put(ytdlp_program_value, "/opt/yt-dlp");
      if (c.proxy) {
        put("proxy", "1");
        put("server", "proxy.lan");
      }
    }
    QComboBox format, download;
    format.addItems({"AVI", "MPEG", "FLV"});
    download.addItems({"YouTube", "Other", "Google Video"});
    TDirectoryEdit folder;
    QCheckBox proxy;
    QLineEdit server, port, username, password;
    std::vector<std::string> calls;
    TSettingsBinding binding(
        {&format, &download, &folder, &proxy, &server, &port, &username, &password},
        {.apply_language = [&](int code) { calls.push_back("language " + std::to_string(code)); },
         .download_chosen = [&] { calls.push_back("download"); },
         .fold_proxy = [&] { calls.push_back("fold"); },
         .proxy_chosen = [&] { calls.push_back("proxy at " + server.text().toStdString()); }});
    EXPECT_EQ(binding.ytdlp_setting(), std::nullopt) << c.name;
    binding.load();
    EXPECT_EQ(calls, c.calls) << c.name;
    EXPECT_EQ(format.currentIndex(), c.stored ? 2 : 0) << c.name;
    EXPECT_EQ(download.currentIndex(), c.stored ? 2 : 0) << c.name;
    EXPECT_EQ(folder.text().toStdString(), c.stored ? saved.string() : documents) << c.name;
    EXPECT_EQ(proxy.isChecked(), c.proxy) << c.name;
    EXPECT_EQ(binding.ytdlp_setting(), c.stored ? "/opt/yt-dlp" : "") << c.name;
  }
}

TEST_F(TSettingsFixture, AFreshAccountGetsItsDocumentsFolderAsTheSaveFolder) {
  // A first start, and a start whose stored folder has vanished, on an account without one.
  for (const bool stored : {false, true}) {
    if (stored) put("path", QString::fromStdString((home / "vanished").string()));
    fs::remove_all(documents);
    const auto form = start();
    EXPECT_TRUE(fs::is_directory(documents)) << stored;
    EXPECT_EQ(form->SaveAdvDirectoryEdit->text().toStdString(), documents);
  }
}

TEST_F(TSettingsFixture, FormatIsStoredAsTextAndComesBack) {
  {
    const auto form = start();
    choose(form->AviALComboBox, 3);
    EXPECT_EQ(raw("format"), "3");
  }
  EXPECT_EQ(start()->AviALComboBox->currentIndex(), 3);
  {
    const auto form = start();
    choose(form->AviALComboBox, 0);
    EXPECT_EQ(raw("format"), std::nullopt);
  }
  EXPECT_EQ(start()->AviALComboBox->currentIndex(), 0);
}

TEST_F(TSettingsFixture, SaveFolderIsStoredUnlessItIsTheDocumentsFolder) {
  test::TTempFolder other;
  {
    const auto form = start();
    form->SaveAdvDirectoryEdit->setText(QString::fromStdString(other.str()));
    EXPECT_EQ(raw("path"), other.str());
  }
  EXPECT_EQ(start()->SaveAdvDirectoryEdit->text().toStdString(), other.str());
  {
    const auto form = start();
    form->SaveAdvDirectoryEdit->setText(QString::fromStdString(documents));
    EXPECT_EQ(raw("path"), std::nullopt);
  }
  // A stored folder that has vanished: the documents folder, and the value is deleted.
  put("path", QString::fromStdString((home / "vanished").string()));
  EXPECT_EQ(start()->SaveAdvDirectoryEdit->text().toStdString(), documents);
  EXPECT_EQ(raw("path"), std::nullopt);
}

TEST_F(TSettingsFixture, ProxyBoxStoresAndDeletesItsFiveValues) {
  {
    const auto form = start();
    form->enable_all();  // as after a job: the proxy edits take text with the box clear
    form->ServerALEdit->setText("proxy.lan");
    form->PortALEdit->setText("3128");
    form->UsernameALEdit->setText("alice");
    form->PasswordALEdit->setText("s3cret");
    form->ProxyALCheckBox->click();
    EXPECT_EQ(form->window_height(), 350);
    EXPECT_EQ(raw("proxy"), "1");
    EXPECT_EQ(raw("server"), "proxy.lan");
    EXPECT_EQ(raw("port"), "3128");
    EXPECT_EQ(raw("username"), "alice");
    EXPECT_TRUE(is_protected_password(raw("password").value_or("")));
    EXPECT_EQ(reg_read_string(settings_key, "password"), "s3cret");
  }
  {
    // At start the proxy branch loads them, writes them back and enables the edits.
    const auto form = start();
    EXPECT_TRUE(form->ProxyALCheckBox->isChecked());
    EXPECT_EQ(form->window_height(), 350);
    EXPECT_TRUE(form->PasswordALEdit->isEnabled());
    EXPECT_EQ(form->ServerALEdit->text(), "proxy.lan");
    EXPECT_EQ(form->UsernameALEdit->text(), "alice");
    EXPECT_EQ(form->PasswordALEdit->text(), "s3cret");
    form->ProxyALCheckBox->click();
    EXPECT_EQ(form->window_height(), 285);
    EXPECT_FALSE(form->ServerALEdit->isEnabled());
    for (const char* name : {"proxy", "server", "port", "username", "password"})
      EXPECT_EQ(raw(name), std::nullopt) << name;
    EXPECT_EQ(form->ServerALEdit->text(), "proxy.lan");  // the edits keep their text
  }
  EXPECT_EQ(start()->window_height(), 285);
}

// However the box is changed, its handler runs: the edits follow it and the values are stored or
// deleted. A screen reader's Toggle changes it without a click.
TEST_F(TSettingsFixture, EveryWayOfChangingTheProxyBoxRunsItsHandler) {
  const auto form = start();
  form->ServerALEdit->setText("proxy.lan");
  const auto accessible_action = [&](const QString& action) {
    return [&form, action] {
      QAccessibleInterface* box = QAccessible::queryAccessibleInterface(form->ProxyALCheckBox);
      ASSERT_TRUE(box && box->actionInterface());
      ASSERT_TRUE(box->actionInterface()->actionNames().contains(action));
      box->actionInterface()->doAction(action);
    };
  };
  const std::pair<const char*, std::function<void()>> ways[] = {
      {"a screen reader's Toggle", accessible_action(QAccessibleActionInterface::toggleAction())},
      {"a click", [&] { form->ProxyALCheckBox->click(); }},
      {"Space",
       [&] {
         form->ProxyALCheckBox->setFocus();
         QKeyEvent press(QEvent::KeyPress, Qt::Key_Space, Qt::NoModifier, " ");
         QKeyEvent release(QEvent::KeyRelease, Qt::Key_Space, Qt::NoModifier, " ");
         QApplication::sendEvent(form->ProxyALCheckBox, &press);
         QApplication::sendEvent(form->ProxyALCheckBox, &release);
       }},
  };
  for (const auto& [way, change] : ways) {
    for (const bool ticked : {true, false}) {
      change();
      QApplication::processEvents();
      ASSERT_EQ(form->ProxyALCheckBox->isChecked(), ticked) << way;
      EXPECT_EQ(form->ServerALEdit->isEnabled(), ticked) << way;
      EXPECT_EQ(form->window_height(), ticked ? 350 : 285) << way;
      EXPECT_EQ(raw("proxy"), ticked ? std::optional<std::string>("1") : std::nullopt) << way;
      EXPECT_EQ(raw("server"), ticked ? std::optional<std::string>("proxy.lan") : std::nullopt)
          << way;
    }
  }
}

TEST_F(TSettingsFixture, PasswordNeverStandsInTheClear) {
  put("proxy", "1");
  put("password", "plain-old");  // written by an older version, in the clear
  {
    const auto form = start();
    EXPECT_EQ(form->PasswordALEdit->text(), "plain-old");
    EXPECT_TRUE(is_protected_password(raw("password").value_or("")));
    form->PasswordALEdit->setText("n3w-secret");
  }
  const std::string file = test::read_file(settings_file);
  EXPECT_EQ(file.find("plain-old"), std::string::npos);
  EXPECT_EQ(file.find("n3w-secret"), std::string::npos);
  EXPECT_EQ(start()->PasswordALEdit->text(), "n3w-secret");

  // Without its key a protected value reads as no password, never as the sealed text.
  fs::remove(home / ".local/share/tarnwick/clipwell/password.key");
  EXPECT_EQ(start()->PasswordALEdit->text(), "");
}

TEST_F(TSettingsFixture, KeyFileIsTheUsersAlone) {
  reg_write_string(settings_key, "password", "x");
  const fs::path key = home / ".local/share/tarnwick/clipwell/password.key";
  ASSERT_TRUE(fs::exists(key));
  EXPECT_EQ(fs::status(key).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(fs::file_size(key), 32u);
}

TEST_F(TSettingsFixture, LanguageIsWrittenBackAndOddValuesReadAsDefaults) {
  put("language", "1031");
  put("format", "abc");
  put("download", "5");  // beyond the list's entries: applied, nothing breaks
  const auto form = start();
  EXPECT_EQ(form->language_code, 1031);
  EXPECT_EQ(raw("language"), "1031");
  EXPECT_EQ(form->AviALComboBox->currentIndex(), 0);
  EXPECT_EQ(form->DownloadALComboBox->currentIndex(), -1);
  EXPECT_TRUE(boxes.shown().empty());
}

TEST_F(TSettingsFixture, AValueOfAnotherTypeStopsTheLoad) {
  test::TTempFolder other;
  put("format", QStringList{"a", "b"});
  put("path", QString::fromStdString(other.str()));
  const auto form = start();
  ASSERT_EQ(boxes.shown().size(), 1u);
  // Its last character lies below the full stop, so none is appended.
  EXPECT_EQ(boxes.shown()[0].text, "Invalid data type for 'format'");
  EXPECT_EQ(boxes.shown()[0].title, "clipwell - YouTube Downloader");
  EXPECT_NE(form->SaveAdvDirectoryEdit->text().toStdString(), other.str());  // not loaded
}

TEST_F(TSettingsFixture, LoadRunsOncePerRun) {
  const auto form = start();
  put("format", "2");
  QWidget other;
  other.show();
  other.activateWindow();
  QApplication::processEvents();
  form->activateWindow();
  QApplication::processEvents();
  EXPECT_EQ(form->AviALComboBox->currentIndex(), 0);
}

TEST_F(TSettingsFixture, WriteFailuresNameTheKeyOrTheValue) {
  // The configuration folder cannot be made: the key cannot be created.
  fs::create_directories(home / ".config");
  test::write_file(home / ".config/tarnwick", "a file where the folder should be");
  EXPECT_EQ(test::failure_message([] { reg_write_integer(settings_key, "format", 3); }),
            "Failed to create key \\SOFTWARE\\tarnwick\\clipwell\\");
  fs::remove(home / ".config/tarnwick");
  reg_write_integer(settings_key, "format", 3);
  // The key exists but its file cannot be replaced.
  fs::rename(settings_file, home / "saved.conf");
  fs::create_directories(settings_file);
  EXPECT_EQ(test::failure_message([] { reg_write_integer(settings_key, "format", 1); }),
            "Failed to set data for 'format'");
  reg_delete_value(settings_key, "absent");  // deleting never fails
}

// MP4 and MP3 follow the first four formats, so every index stored before keeps its meaning and
// theirs load as well; one past them reads as AVI.
TEST_F(TSettingsFixture, EachStoredFormatComesBackAndOnePastTheListReadsAsAvi) {
  const struct {
    const char* stored;
    int index;
    const char* shown;
  } cases[] = {{"1", 1, "MPEG"}, {"2", 2, "FLV"}, {"3", 3, "WMV"}, {"4", 4, "MP4"},
               {"5", 5, "MP3"},  {"6", 0, "AVI"}, {"-1", 0, "AVI"}};
  for (const auto& c : cases) {
    put("format", c.stored);
    const auto form = start();
    EXPECT_EQ(form->AviALComboBox->currentIndex(), c.index) << c.stored;
    EXPECT_EQ(form->AviALComboBox->currentText(), c.shown) << c.stored;
    EXPECT_EQ(form->format_index(), c.index) << c.stored;
  }
  // Chosen in the window, MP3 is stored as its index.
  const auto form = start();
  choose(form->AviALComboBox, 5);
  EXPECT_EQ(raw("format"), "5");
}

TEST_F(TSettingsFixture, AFormatPastTheListReadsAsAvi) {
  put("format", "9");
  const auto form = start();
  EXPECT_EQ(form->AviALComboBox->currentIndex(), 0);
  EXPECT_EQ(form->AviALComboBox->currentText(), "AVI");
}

TEST_F(TSettingsFixture, SettingsThatCanOnlyBeReadStillHoldAndSaySoOnce) {
  put("proxy", "1");
  put("server", "proxy.lan");
  put("port", "3128");
  // Root writes through file modes, so the file is made immutable instead.
  if (std::system(("chattr +i '" + settings_file.string() + "' 2>/dev/null").c_str()) != 0)
    GTEST_SKIP() << "this file system cannot make a file immutable";
  const std::string before = test::read_file(settings_file);
  {
    const auto form = start();
    QApplication::processEvents();
    EXPECT_TRUE(form->ProxyALCheckBox->isChecked());
    EXPECT_EQ(form->ServerALEdit->text(), "proxy.lan");
    EXPECT_EQ(form->proxy_inputs().port, "3128");
    form->ServerALEdit->setText("other.lan");
    choose(form->AviALComboBox, 3);
    QApplication::processEvents();
  }
  std::system(("chattr -i '" + settings_file.string() + "'").c_str());
  ASSERT_EQ(boxes.shown().size(), 1u);
  EXPECT_EQ(boxes.shown()[0].text.toStdString(),
            "Your settings cannot be saved: \"" + settings_file.string() + "\" cannot be written.");
  EXPECT_EQ(test::read_file(settings_file), before);
}

TEST_F(TSettingsFixture, LoadingLeavesAPasswordWhoseKeyIsGoneAsItIs) {
  put("proxy", "1");
  reg_write_string(settings_key, "password", "s3cret");
  const std::string sealed = raw("password").value();
  fs::remove(home / ".local/share/tarnwick/clipwell/password.key");
  {
    const auto form = start();
    EXPECT_EQ(form->PasswordALEdit->text(), "");
  }
  EXPECT_EQ(raw("password"), sealed);
}

TEST_F(TSettingsFixture, ADamagedKeyFileIsReplacedWithOneMessage) {
  put("proxy", "1");
  const fs::path key = home / ".local/share/tarnwick/clipwell/password.key";
  fs::create_directories(key.parent_path());
  test::write_file(key, "short");
  {
    const auto form = start();
    for (const char* typed : {"a", "ab", "abc"}) form->PasswordALEdit->setText(typed);
  }
  ASSERT_EQ(boxes.shown().size(), 1u);
  EXPECT_NE(boxes.shown()[0].text.indexOf("damaged"), -1);
  EXPECT_EQ(fs::file_size(key), 32u);
  EXPECT_EQ(start()->PasswordALEdit->text(), "abc");
  EXPECT_EQ(boxes.shown().size(), 1u);
}

// Each way the settings can fail to be written: the values loaded still hold, the proxy too,
// and the user hears it once, however many handlers try to write.
TEST_F(TSettingsFixture, SettingsThatCannotBeWrittenGiveOneNoticeAndTheLoadedValuesHold) {
  const fs::path settings_folder = settings_file.parent_path();
  struct TCause {
    const char* name;
    std::function<bool()> apply;  // false when this machine cannot make the fault
    std::function<void()> lift;
  };
  rlimit saved{};
  const TCause causes[] = {
      // Root writes through file modes, so the folder is made immutable instead.
      {"a settings folder that cannot be written",
       [&] {
         return std::system(("chattr +i '" + settings_folder.string() + "' 2>/dev/null").c_str()) ==
                0;
       },
       [&] { std::system(("chattr -i '" + settings_folder.string() + "'").c_str()); }},
      // A full disk, as the file size limit makes one: every write past 16 bytes fails.
      {"a full disk",
       [&] {
         ::getrlimit(RLIMIT_FSIZE, &saved);
         std::signal(SIGXFSZ, SIG_IGN);
         const rlimit tiny{16, saved.rlim_max};
         return ::setrlimit(RLIMIT_FSIZE, &tiny) == 0;
       },
       [&] {
         ::setrlimit(RLIMIT_FSIZE, &saved);
         std::signal(SIGXFSZ, SIG_DFL);
       }},
  };
  for (const TCause& cause : causes) {
    fs::remove_all(settings_folder);
    put("proxy", "1");
    put("server", "proxy.lan");
    put("port", "3128");
    put("username", "alice");
    put("download", "1");  // a value that nothing in the run below writes or deletes
    reg_write_string(settings_key, "password", "s3cret");
    const std::string before = test::read_file(settings_file);
    const std::size_t shown = boxes.shown().size();
    if (!cause.apply()) {
      std::cerr << "Not tried, this machine cannot make it: " << cause.name << "\n";
      continue;
    }
    TProxyInputs inputs;
    {
      const auto form = start();
      QApplication::processEvents();
      inputs = form->proxy_inputs();
      for (const char* typed : {"o", "ot", "other.lan"}) form->ServerALEdit->setText(typed);
      choose(form->AviALComboBox, 3);
      form->ProxyALCheckBox->click();  // five deletes
      QApplication::processEvents();
    }
    EXPECT_EQ(test::failure_message([] { reg_delete_value(settings_key, "download"); }),
              "Failed to delete 'download'")
        << cause.name;
    cause.lift();
    EXPECT_TRUE(inputs.use) << cause.name;
    EXPECT_EQ(inputs.server, "proxy.lan") << cause.name;
    EXPECT_EQ(inputs.port, "3128") << cause.name;
    EXPECT_EQ(inputs.username, "alice") << cause.name;
    EXPECT_EQ(inputs.password, "s3cret") << cause.name;
    ASSERT_EQ(boxes.shown().size(), shown + 1) << cause.name;
    EXPECT_EQ(
        boxes.shown().back().text.toStdString(),
        "Your settings cannot be saved: \"" + settings_file.string() + "\" cannot be written.")
        << cause.name;
    EXPECT_EQ(test::read_file(settings_file), before) << cause.name;
  }
}

// The keychain's test stays last: when its bus goes away, GIO ends the process at the next turn
// of the event loop.
// A desktop keychain answers through the event loop, where the next keystrokes arrive.
TEST_F(TSettingsFixture, TypingFastWithADesktopKeychainStoresWhatWasTyped) {
  const auto daemon = start_keychain();
  ASSERT_TRUE(daemon);
  put("proxy", "1");
  const std::string typed = "correct-horse-battery";
  {
    const auto form = start();
    for (std::size_t i = 0; i < typed.size(); ++i)
      QTimer::singleShot(static_cast<int>(2 * i), [&, i] {
        form->PasswordALEdit->insert(QString::fromStdString(typed.substr(i, 1)));
      });
    test::wait_until([&] {
      QApplication::processEvents();
      return form->PasswordALEdit->text().toStdString() == typed;
    });
    for (int i = 0; i < 50; ++i) QApplication::processEvents();
  }
  EXPECT_FALSE(
      fs::exists(home / ".local/share/tarnwick/clipwell/password.key"));  // in the keychain
  EXPECT_EQ(start()->PasswordALEdit->text().toStdString(), typed);
  EXPECT_TRUE(boxes.shown().empty());
}

// Typed keys, as the keyboard sends them to the password field: all queued at once, so that the
// ones after the first arrive while the keychain is asked for its key.
void type_keys(QWidget* field, const std::string& text) {
  for (const char c : text)
    QCoreApplication::postEvent(
        field, new QKeyEvent(QEvent::KeyPress, Qt::Key_unknown, Qt::NoModifier, QString(QChar(c))));
}

// The keychain may prompt when it is asked, and a prompt takes the focus: it is asked at the
// first character typed, never when the focus only passes through the field. Here the keychain
// is there while the focus passes, and gone when the first key comes: the key is then made in
// a key file, which would not be there had the focus fetched it from the keychain.
TEST_F(TSettingsFixture, TheFocusPassingThroughThePasswordNeverAsksTheKeychain) {
  auto daemon = start_keychain();
  ASSERT_TRUE(daemon);
  put("proxy", "1");
  const fs::path key_file = home / ".local/share/tarnwick/clipwell/password.key";
  const auto form = start();
  form->PasswordALEdit->setFocus();
  QApplication::processEvents();
  form->UsernameALEdit->setFocus();  // and on
  QApplication::processEvents();
  EXPECT_EQ(raw("password"), std::nullopt);

  daemon.reset();
  QDBusConnection::disconnectFromBus(QDBusConnection::sessionBus().name());
  form->PasswordALEdit->setFocus();
  type_keys(form->PasswordALEdit, "s3cret");
  ASSERT_TRUE(test::wait_until([&] {
    QApplication::processEvents();
    return form->PasswordALEdit->text() == "s3cret";
  })) << form->PasswordALEdit->text().toStdString();
  EXPECT_TRUE(fs::exists(key_file));
  EXPECT_TRUE(is_protected_password(raw("password").value_or("")));
  EXPECT_EQ(reg_read_string(settings_key, "password"), "s3cret");
  EXPECT_TRUE(boxes.shown().empty());
  qunsetenv("DBUS_SESSION_BUS_ADDRESS");
}

// The first character asks the keychain, whose answer takes turns of the event loop: the keys
// that come meanwhile are held and reach the field after the first, in their order.
TEST_F(TSettingsFixture, EveryKeyTypedWhileTheKeychainAnswersIsKeptInItsOrder) {
  const auto daemon = start_keychain();
  ASSERT_TRUE(daemon);
  put("proxy", "1");
  const std::string typed = "correct-horse-battery";
  {
    const auto form = start();
    form->PasswordALEdit->setFocus();
    type_keys(form->PasswordALEdit, typed);
    ASSERT_TRUE(test::wait_until([&] {
      QApplication::processEvents();
      return form->PasswordALEdit->text().size() >= static_cast<qsizetype>(typed.size());
    })) << form->PasswordALEdit->text().toStdString();
    EXPECT_EQ(form->PasswordALEdit->text().toStdString(), typed);
    for (int i = 0; i < 50; ++i) QApplication::processEvents();
  }
  EXPECT_FALSE(
      fs::exists(home / ".local/share/tarnwick/clipwell/password.key"));  // in the keychain
  EXPECT_EQ(start()->PasswordALEdit->text().toStdString(), typed);
  EXPECT_TRUE(boxes.shown().empty());
}

// A user who cancels every prompt of the keychain: once the prompter's window shows on the
// display, it is given the focus and Escape, again until it goes (within a bound). The window
// waits in an event loop of its own meanwhile, so this runs beside it, in a thread.
class TPromptCanceller {
 public:
  explicit TPromptCanceller(std::string display)
      : m_display(std::move(display)), m_thread([this] { run(); }) {}
  ~TPromptCanceller() {
    m_stop = true;
    m_thread.join();
  }
  TPromptCanceller(const TPromptCanceller&) = delete;
  TPromptCanceller& operator=(const TPromptCanceller&) = delete;

  // The prompts that showed. Each is counted before its Escape, which ends the window's wait.
  int prompts() const { return m_prompts; }
  // What was seen of a prompt that would not go; empty when none.
  std::string trouble() const {
    const std::lock_guard lock(m_mutex);
    return m_trouble;
  }

 private:
  std::string xdo(const std::string& arguments) const {
    return test::run_command("DISPLAY='" + m_display + "' timeout 20 xdotool " + arguments +
                             " 2>/dev/null");
  }
  std::string prompt_window() const {
    const std::string found = xdo("search --onlyvisible --class gcr-prompter");
    return found.substr(0, found.find('\n'));
  }
  void run() {
    while (!m_stop) {
      const std::string window = prompt_window();
      if (window.empty()) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        continue;
      }
      ++m_prompts;
      // Separate commands, so that each key goes down and up through the X server's own input:
      // an Escape left down would repeat into the next prompt and cancel it unseen.
      const bool gone = test::wait_until([&] {
        xdo("windowfocus --sync " + window);
        xdo("key Escape");
        return test::wait_until([&] { return prompt_window() != window; }, std::chrono::seconds(2));
      });
      if (gone) continue;
      {
        const std::lock_guard lock(m_mutex);
        m_trouble = "the prompt \"" + xdo("getwindowname " + window) + "\" stayed through Escape";
      }
      // Its prompter ends, and the keyring takes the prompt for dismissed: the window's wait ends.
      xdo("windowkill " + window);
    }
  }

  const std::string m_display;
  std::atomic<bool> m_stop = false;
  std::atomic<int> m_prompts = 0;
  mutable std::mutex m_mutex;
  std::string m_trouble;
  std::thread m_thread;
};

void TSettingsFixture::expect_a_cancelled_prompt_to_decline(const std::string& display,
                                                            T_mainForm& form,
                                                            const std::string& typed) {
  const std::string before = test::read_file(settings_file);
  {
    const TPromptCanceller user(display);
    form.PasswordALEdit->setFocus();
    type_keys(form.PasswordALEdit, typed);
    ASSERT_TRUE(test::wait_until([&] {
      QApplication::processEvents();
      return form.PasswordALEdit->text().size() >= static_cast<qsizetype>(typed.size());
    })) << form.PasswordALEdit->text().toStdString()
        << "; " << user.trouble();
    EXPECT_EQ(form.PasswordALEdit->text().toStdString(), typed);
    form.PasswordALEdit->insert("!");
    QApplication::processEvents();
    EXPECT_EQ(user.prompts(), 1) << user.trouble();
  }
  EXPECT_EQ(form.proxy_inputs().password, typed + "!");
  EXPECT_EQ(raw("password"), std::nullopt);
  EXPECT_EQ(test::read_file(settings_file), before);
  EXPECT_FALSE(fs::exists(home / ".local/share/tarnwick/clipwell/password.key"));
  ASSERT_EQ(boxes.shown().size(), 1u);
  EXPECT_EQ(boxes.shown()[0].text.toStdString(),
            "The keychain's prompt was cancelled, so the proxy password will not be stored; it "
            "is used until clipwell closes.");
}

// A keyring locked at the start, and a password that an earlier run sealed with the key it kept
// there: the load asks for the key, and its unlock prompt is cancelled. The stored password stays
// as it was, nothing is stored for the rest of the run (in the keychain or through a key file),
// what is typed is kept and used, and the user hears it once.
TEST_F(TSettingsFixture, ACancelledUnlockAtTheLoadLeavesTheStoredPasswordAndStoresNoOther) {
  const std::string display = start_display();
  ASSERT_FALSE(display.empty()) << "Xvfb did not start";
  const auto daemon = start_keychain(display);
  ASSERT_TRUE(daemon);
  {
    // The entry that the manual page names.
    QKeychain::WritePasswordJob keep("clipwell");
    keep.setAutoDelete(false);
    keep.setKey("proxy-password-key");
    QByteArray key(32, '\0');
    for (char& byte : key) byte = static_cast<char>(QRandomGenerator::global()->bounded(256));
    keep.setBinaryData(key);
    bool finished = false;
    QObject::connect(&keep, &QKeychain::Job::finished, [&] { finished = true; });
    keep.start();
    ASSERT_TRUE(test::wait_until([&] {
      QApplication::processEvents();
      return finished;
    })) << "the keychain never answered";
    ASSERT_EQ(keep.error(), QKeychain::NoError) << keep.errorString().toStdString();
  }
  put("proxy", "1");
  put("server", "proxy.lan");
  // Sealed under that key; its content matters only in that it must stay as it is.
  QByteArray sealed(64, '\0');
  for (char& byte : sealed) byte = static_cast<char>(QRandomGenerator::global()->bounded(256));
  const std::string earlier = "sodium1:" + sealed.toBase64().toStdString();
  put("password", QString::fromStdString(earlier));
  ASSERT_TRUE(lock_keychain()) << "the keyring could not be locked";

  std::unique_ptr<T_mainForm> form;
  std::string loaded;
  {
    const TPromptCanceller user(display);
    form = start();
    QApplication::processEvents();
    EXPECT_EQ(raw("password"), earlier);
    loaded = test::read_file(settings_file);  // the load writes the proxy's other values back
    EXPECT_EQ(form->PasswordALEdit->text(), "");
    ASSERT_EQ(boxes.shown().size(), 1u) << "prompts: " << user.prompts() << "; " << user.trouble();
    EXPECT_EQ(boxes.shown()[0].text.toStdString(),
              "The keychain's prompt was cancelled, so the stored proxy password cannot be read, "
              "and the password typed now will not be stored; it is used until clipwell closes.");
    form->PasswordALEdit->setFocus();
    type_keys(form->PasswordALEdit, "n3w-secret");
    ASSERT_TRUE(test::wait_until([&] {
      QApplication::processEvents();
      return form->PasswordALEdit->text() == "n3w-secret";
    })) << form->PasswordALEdit->text().toStdString()
        << "; " << user.trouble();
    form->PasswordALEdit->setText("");  // emptied: the stored one stays all the same
    form->PasswordALEdit->setText("n3w-secret");
    QApplication::processEvents();
    EXPECT_EQ(user.prompts(), 1) << user.trouble();  // cancelled, and never shown again
  }
  EXPECT_EQ(form->proxy_inputs().password, "n3w-secret");
  EXPECT_EQ(test::read_file(settings_file), loaded);
  EXPECT_FALSE(fs::exists(home / ".local/share/tarnwick/clipwell/password.key"));
  EXPECT_EQ(boxes.shown().size(), 1u);
}

// A keyring locked, no key anywhere yet: the first character typed asks the keychain to keep a
// new key, and its unlock prompt is cancelled while the next keys arrive. Every key reaches the
// field in its order, nothing is stored, no key file is made, and the user hears it once.
TEST_F(TSettingsFixture, ACancelledUnlockAtTheFirstCharacterKeepsEveryKeyAndStoresNothing) {
  const std::string display = start_display();
  ASSERT_FALSE(display.empty()) << "Xvfb did not start";
  const auto daemon = start_keychain(display);
  ASSERT_TRUE(daemon);
  put("proxy", "1");
  ASSERT_TRUE(lock_keychain()) << "the keyring could not be locked";
  const std::string typed = "correct-horse-battery";
  const auto form = start();
  expect_a_cancelled_prompt_to_decline(display, *form, typed);
}

// No keyring at all yet: the first character typed asks the keychain to keep a new key, and the
// prompt that creates a keyring for it is cancelled. That is a decline as a cancelled unlock is:
// every key reaches the field, nothing is stored, no key file is made, and the user hears it once.
TEST_F(TSettingsFixture, ACancelledCreationOfAKeyringStoresNothingAndSaysSoOnce) {
  const std::string display = start_display();
  ASSERT_FALSE(display.empty()) << "Xvfb did not start";
  const auto daemon = start_keychain(display, true);
  ASSERT_TRUE(daemon);
  put("proxy", "1");
  const std::string typed = "correct-horse";
  const auto form = start();
  expect_a_cancelled_prompt_to_decline(display, *form, typed);
}

// A sealed password whose key is gone is said once, as the settings load, not at a keystroke.
TEST_F(TSettingsFixture, APasswordThatCannotBeUnsealedIsSaidOnceAtTheLoad) {
  put("proxy", "1");
  reg_write_string(settings_key, "password", "s3cret");
  fs::remove(home / ".local/share/tarnwick/clipwell/password.key");
  const auto form = start();
  QApplication::processEvents();
  ASSERT_EQ(boxes.shown().size(), 1u);
  EXPECT_NE(boxes.shown()[0].text.indexOf("stored proxy password cannot be read"), -1)
      << boxes.shown()[0].text.toStdString();
  EXPECT_EQ(form->PasswordALEdit->text(), "");
  // Typed again: stored under a new key, without a second word.
  form->PasswordALEdit->setFocus();
  for (const char* typed : {"n", "ne", "new"}) form->PasswordALEdit->setText(typed);
  QApplication::processEvents();
  EXPECT_EQ(boxes.shown().size(), 1u);
  EXPECT_EQ(reg_read_string(settings_key, "password"), "new");
}

}  // namespace
}  // namespace clipwell
