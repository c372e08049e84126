#include "app/notifier.h"

#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QDesktopServices>
#include <QDir>
#include <QFileInfo>
#include <QUrl>
#include <QVariantMap>
#include <utility>

namespace clipwell {

namespace {
constexpr const char* service = "org.freedesktop.Notifications";
constexpr const char* path = "/org/freedesktop/Notifications";
constexpr const char* interface = "org.freedesktop.Notifications";
constexpr const char* open_file_action = "open-file";
constexpr const char* open_folder_action = "open-folder";
}  // namespace

TNotifier::TNotifier(const QDBusConnection& bus, QObject* parent) : QObject(parent), m_bus(bus) {
  if (!m_bus.isConnected()) return;
  // Signals from any sender: naming the service would make Qt ask the bus for its owner and wait.
  // Only ids that the service gave this program are acted on.
  m_bus.connect(QString(), path, interface, "ActionInvoked", this,
                SLOT(ActionInvoked(uint, QString)));
  m_bus.connect(QString(), path, interface, "NotificationClosed", this,
                SLOT(NotificationClosed(uint, uint)));
}

void TNotifier::saved(const QString& target_path, const QString& summary) {
  if (!m_bus.isConnected()) return;
  const QFileInfo target(target_path);
  const QString text = summary.isEmpty() ? "Saved " + target.fileName() : summary;
  m_waiting.push_back({text, target.absoluteFilePath(), target.absolutePath()});
  if (m_markup == TMarkup::asking) return;
  if (m_markup != TMarkup::unknown) {
    for (const TSaved& waiting : std::exchange(m_waiting, {})) notify(waiting);
    return;
  }
  // Asked once, without waiting: the notifications go out when the answer comes.
  m_markup = TMarkup::asking;
  const QDBusMessage call =
      QDBusMessage::createMethodCall(service, path, interface, "GetCapabilities");
  auto* watcher = new QDBusPendingCallWatcher(m_bus.asyncCall(call), this);
  connect(
      watcher, &QDBusPendingCallWatcher::finished, this, [this](QDBusPendingCallWatcher* finished) {
        const QDBusPendingReply<QStringList> reply = *finished;
        m_markup =
            !reply.isError() && reply.value().contains("body-markup") ? TMarkup::yes : TMarkup::no;
        for (const TSaved& waiting : std::exchange(m_waiting, {})) notify(waiting);
        finished->deleteLater();
      });
}

void TNotifier::notify(const TSaved& saved) {
  // The summary is plain text to every service; a body may be read as markup.
  const QString body = QDir::toNativeSeparators(saved.folder);
  QDBusMessage call = QDBusMessage::createMethodCall(service, path, interface, "Notify");
  call << QString("clipwell") << 0u << QString(application_id) << saved.summary
       << (m_markup == TMarkup::yes ? body.toHtmlEscaped() : body)
       << QStringList{open_file_action, "Open Video", open_folder_action, "Open Folder"}
       << QVariantMap{{"desktop-entry", QString(application_id)}} << -1;
  auto* watcher = new QDBusPendingCallWatcher(m_bus.asyncCall(call), this);
  connect(watcher, &QDBusPendingCallWatcher::finished, this,
          [this, saved](QDBusPendingCallWatcher* finished) {
            const QDBusPendingReply<uint> reply = *finished;
            if (!reply.isError()) m_saved[reply.value()] = saved;
            finished->deleteLater();
          });
}

void TNotifier::ActionInvoked(uint id, const QString& action) {
  const auto found = m_saved.find(id);
  if (found == m_saved.end()) return;
  // The video opens with the desktop's player for its type; the folder with the other button
  // or, with servers that offer it, a click on the notification itself.
  const bool file = action == open_file_action;
  QDesktopServices::openUrl(QUrl::fromLocalFile(file ? found->second.file : found->second.folder));
}

void TNotifier::NotificationClosed(uint id, uint) { m_saved.erase(id); }

}  // namespace clipwell
