#pragma once
// Tells the desktop that a job has saved its file: a notification through the freedesktop
// notification service over D-Bus, with an action that opens the save folder. Nothing waits on
// the service; without one, nothing happens.

#include <QDBusConnection>
#include <QObject>
#include <QString>
#include <map>

namespace clipwell {

// The application's reverse-DNS name: its desktop entry, icon and metainfo file are named so.
inline constexpr const char* application_id = "example.tarnwick.clipwell";

class TNotifier : public QObject {
  Q_OBJECT
 public:
  // Talks over bus, the user's session bus unless told otherwise.
  explicit TNotifier(const QDBusConnection& bus = QDBusConnection::sessionBus(),
                     QObject* parent = nullptr);

  // "Saved <file name>"; returns at once.
  void saved(const QString& target_path);

 private slots:
  void ActionInvoked(uint id, const QString& action);
  void NotificationClosed(uint id, uint reason);

 private:
  QDBusConnection m_bus;
  // The folder behind each notification still on screen, by the service's id.
  std::map<uint, QString> m_folders;
};

}  // namespace clipwell
