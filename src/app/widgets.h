#pragma once
// The few controls that Qt lacks as they are: a clickable text label and a read-only folder
// field with a browse button.

#include <QLabel>
#include <QLineEdit>
#include <QToolButton>
#include <QWidget>
#include <string>

namespace clipwell {

// Texts are 8-bit texts in the system's code page inside; Qt's strings only at the window's edge.
inline std::string to_text(const QString& text) { return text.toLocal8Bit().toStdString(); }
inline QString to_qt(const std::string& text) { return QString::fromLocal8Bit(text); }

// A label that reacts to a click, with a hand cursor.
class TLinkLabel : public QLabel {
  Q_OBJECT
 public:
  explicit TLinkLabel(QWidget* parent = nullptr);

 signals:
  void clicked();

 protected:
  void mouseReleaseEvent(QMouseEvent* event) override;
};

// A folder field that cannot be typed into; only its button, through the folder dialog, changes
// the folder. changed() fires whenever the text actually changes.
class TDirectoryEdit : public QWidget {
  Q_OBJECT
 public:
  explicit TDirectoryEdit(QWidget* parent = nullptr);

  QString text() const { return m_edit->text(); }
  void setText(const QString& folder);
  QLineEdit* edit() const { return m_edit; }
  QToolButton* button() const { return m_button; }

 signals:
  void changed(const QString& folder);

 protected:
  void resizeEvent(QResizeEvent* event) override;

 private:
  void browse();

  QLineEdit* m_edit;
  QToolButton* m_button;
};

}  // namespace clipwell
