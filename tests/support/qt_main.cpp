// Test entry for suites that need a QApplication (run on the offscreen platform).
#include <gtest/gtest.h>
#include <QApplication>

int main(int argc, char** argv) {
  // No test needs a display; a suite listed at build time has no test environment yet.
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  QApplication application(argc, argv);
  QApplication::setOrganizationName("tarnwick");
  QApplication::setApplicationName("clipwell");
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
