// Test entry for suites that need a QApplication (run on the offscreen platform).
#include <gtest/gtest.h>

#include <QApplication>
#include <QDir>
#include "app/main_unit.h"

int main(int argc, char** argv) {
  // No test needs a display; a suite listed at build time has no test environment yet.
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  // Never the user's own settings, key file or keychain: a private home for the whole run.
  const QByteArray home = QDir::tempPath().toUtf8() + "/clipwell-home-" +
                          QByteArray::number(QCoreApplication::applicationPid());
  QDir(home).removeRecursively();
  QDir().mkpath(home + "/Documents");
  qputenv("HOME", home);
  qputenv("XDG_CONFIG_HOME", home + "/.config");
  qputenv("XDG_DATA_HOME", home + "/.local/share");
  qunsetenv("DBUS_SESSION_BUS_ADDRESS");
  // The window's suites keep to the services' own roads; the yt-dlp road's tests name the real one.
  clipwell::ytdlp_setting_in_tests = "/nonexistent/yt-dlp";
  QApplication application(argc, argv);
  clipwell::name_application();
  ::testing::InitGoogleTest(&argc, argv);
  const int result = RUN_ALL_TESTS();
  QDir(home).removeRecursively();
  return result;
}
