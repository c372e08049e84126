#include "app/widgets.h"

#include <QDir>
#include <QFileDialog>
#include <QMouseEvent>

namespace clipwell {

TLinkLabel::TLinkLabel(QWidget* parent) : QLabel(parent) { setCursor(Qt::PointingHandCursor); }

void TLinkLabel::mouseReleaseEvent(QMouseEvent* event) {
  QLabel::mouseReleaseEvent(event);
  if (event->button() == Qt::LeftButton && rect().contains(event->position().toPoint()))
    emit clicked();
}

namespace {
constexpr int button_width = 18;
}

TDirectoryEdit::TDirectoryEdit(QWidget* parent)
    : QWidget(parent), m_edit(new QLineEdit(this)), m_button(new QToolButton(this)) {
  m_edit->setReadOnly(true);
  m_edit->setFrame(false);
  m_button->setIcon(QIcon(":/folder.png"));
  m_button->setIconSize({13, 12});
  m_button->setFocusPolicy(Qt::NoFocus);
  m_button->setAccessibleName("Select Directory");
  m_button->setAccessibleDescription("Chooses another folder");
  m_button->setAutoRaise(false);
  setFocusProxy(m_edit);
  connect(m_button, &QToolButton::clicked, this, &TDirectoryEdit::browse);
  connect(m_edit, &QLineEdit::textChanged, this, &TDirectoryEdit::changed);
}

void TDirectoryEdit::resizeEvent(QResizeEvent*) {
  m_edit->setGeometry(0, 0, width() - button_width, height());
  m_button->setGeometry(width() - button_width, 0, button_width, height());
}

void TDirectoryEdit::setText(const QString& folder) { m_edit->setText(folder); }

void TDirectoryEdit::browse() {
  const QString folder = QFileDialog::getExistingDirectory(this, "Select Directory", text());
  if (!folder.isEmpty()) setText(QDir::toNativeSeparators(folder));
}

}  // namespace clipwell
