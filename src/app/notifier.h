#pragma once
// Tells the desktop that a job has saved its file: a notification through the freedesktop
// notification service over D-Bus, with actions that open the video with the desktop's player
// and the save folder. Nothing waits on
// the service; without one, nothing happens. The body (the folder) is plain text: escaped for a
// service that reads markup in bodies, as it says in its capabilities.

#include <QDBusConnection>
#include <QObject>
#include <QString>
#include <map>
#include <vector>

namespace clipwell {

// The application's reverse-DNS name: its desktop entry, icon and metainfo file are named so.
inline constexpr const char* application_id = "example.tarnwick.clipwell";

class TNotifier : public QObject {
  Q_OBJECT
 public:
  // Talks over bus, the user's session bus unless told otherwise.
  explicit TNotifier(const QDBusConnection& bus = QDBusConnection::sessionBus(),
                     QObject* parent = nullptr);

  // The summary ("Saved <file name>" unless told otherwise) over the folder; returns at once.
  void saved(const QString& target_path, const QString& summary = {});

 private slots:
  void ActionInvoked(uint id, const QString& action);
  void NotificationClosed(uint id, uint reason);

 private:
  // What a notification tells of, and what its actions open.
  struct TSaved {
    QString summary, file, folder;
  };
  void notify(const TSaved& saved);

  QDBusConnection m_bus;
  // Whether the service reads markup in bodies; unknown until its capabilities have come.
  enum class TMarkup { unknown, asking, yes, no } m_markup = TMarkup::unknown;
  // Notifications that wait for the capabilities.
  std::vector<TSaved> m_waiting;
  // The file behind each notification still on screen, by the service's id.
  std::map<uint, TSaved> m_saved;
};

}  // namespace clipwell
