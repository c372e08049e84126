#pragma once
// The few controls that Qt lacks as they are: a clickable text label, a read-only folder field
// with a browse button, a ring that shows which control has the keyboard focus, Enter on a
// button, and the base of the program's window.

#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QToolButton>
#include <QWidget>
#include <string>

namespace clipwell {

// Texts are 8-bit texts in the system's code page inside; Qt's strings only at the window's edge.
inline std::string to_text(const QString& text) { return text.toLocal8Bit().toStdString(); }
inline QString to_qt(const std::string& text) { return QString::fromLocal8Bit(text); }

// A caption as it shows: without the "&" that marks the letter of its Alt shortcut.
QString visible_caption(const QString& caption);

// The base of the program's main window, which a screen reader meets as a window (a frame, to
// AT-SPI) and names when it is entered; a plain widget would be a mere client area. The
// accessibility below knows the window by this base alone, never by the window's own class.
class TTopWindow : public QWidget {
  Q_OBJECT
 public:
  using QWidget::QWidget;
};

// A label that reacts to a click, with a hand cursor. It takes the keyboard focus, Space or Enter
// click it, and a screen reader meets it as a link that can be pressed.
class TLinkLabel : public QLabel {
  Q_OBJECT
 public:
  explicit TLinkLabel(QWidget* parent = nullptr);

 signals:
  void clicked();

 protected:
  void mouseReleaseEvent(QMouseEvent* event) override;
  void keyPressEvent(QKeyEvent* event) override;
};

// A folder field that cannot be typed into; its button, through the folder dialog, changes the
// folder. The button takes the focus after the field; F4 or Alt+Down in the field open the dialog
// too. changed() fires whenever the text actually changes.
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
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void browse();

  QLineEdit* m_edit;
  QToolButton* m_button;
};

// Drawn around whichever watched control holds the keyboard focus: buttons and links whose own
// looks the window fixes, and which would otherwise show no focus at all, and every other control,
// whose own marking of the focus stands out too little from its surround. Black inside white, so
// that it shows at 3:1 or more on the sky-blue panel, on white faces, on a dark status bar and
// under a dark palette alike.
class TFocusRing : public QWidget {
  Q_OBJECT
 public:
  // Pixels between the control's edge and the ring's outer edge.
  static constexpr int margin = 3;

  explicit TFocusRing(QWidget* window);
  void watch(QWidget* control);
  // Watches every control of its window that takes the focus from the keyboard.
  void watch_every_control();
  // The control the ring is drawn around; null while no watched control has the focus.
  QWidget* target() const { return m_target; }

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;
  void paintEvent(QPaintEvent* event) override;

 private:
  void take(QWidget* control);
  void follow();

  QPointer<QWidget> m_target;
};

// Enter on a focused button clicks it, as Space does.
void click_on_enter(QAbstractButton* button);

// A screen reader hears each new entry of list as Up and Down choose it.
void read_entries_aloud(QComboBox* list);

// The window's own accessibility: links as links, the gauge as a progress bar, text fields read
// whole, and the focus ring on every message box's buttons. Call once before the first window is
// made; later calls do nothing.
void install_accessibility();

}  // namespace clipwell
