#include "app/link_drop.h"

#include <QDropEvent>
#include <QEvent>
#include <QUrl>

namespace clipwell {

QString dropped_link(const QMimeData* data) {
  if (!data) return {};
  if (data->hasUrls()) {
    for (const QUrl& url : data->urls())
      if (url.isValid() && !url.isLocalFile()) return url.toString();
    // Files from a file manager are no link to download, though their text is their paths.
    return {};
  }
  if (!data->hasText()) return {};
  const QString text = data->text().trimmed();
  return text.left(text.indexOf('\n')).trimmed();
}

namespace {

// Takes every drag and drop on the objects it watches.
class TLinkDrop : public QObject {
 public:
  TLinkDrop(QLineEdit* link, QObject* parent) : QObject(parent), m_link(link) {}

 protected:
  bool eventFilter(QObject*, QEvent* event) override {
    switch (event->type()) {
      case QEvent::DragEnter:
      case QEvent::DragMove: {
        auto* drag = static_cast<QDragMoveEvent*>(event);
        if (takes(drag))
          drag->acceptProposedAction();
        else
          drag->ignore();
        return true;
      }
      case QEvent::Drop: {
        auto* drop = static_cast<QDropEvent*>(event);
        if (!takes(drop)) {
          drop->ignore();
          return true;
        }
        // Inserted over the whole text rather than set, so that Undo brings the old link back.
        m_link->selectAll();
        m_link->insert(dropped_link(drop->mimeData()));
        m_link->setFocus(Qt::OtherFocusReason);
        drop->acceptProposedAction();
        return true;
      }
      default:
        return false;
    }
  }

 private:
  // While a job runs the link is disabled: the job has read it already.
  bool takes(const QDropEvent* drop) const {
    return m_link->isEnabled() && !dropped_link(drop->mimeData()).isEmpty();
  }

  QLineEdit* m_link;
};

}  // namespace

void take_dropped_links(QWidget* window, QLineEdit* link) {
  auto* drop = new TLinkDrop(link, window);
  window->setAcceptDrops(true);
  window->installEventFilter(drop);
  for (QLineEdit* edit : window->findChildren<QLineEdit*>()) edit->installEventFilter(drop);
}

}  // namespace clipwell
