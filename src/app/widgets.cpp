#include "app/widgets.h"

#include <QAbstractItemView>
#include <QAccessible>
#include <QAccessibleValueInterface>
#include <QAccessibleWidget>
#include <QComboBox>
#include <QDir>
#include <QFileDialog>
#include <QKeyEvent>
#include <QMessageBox>
#include <QMouseEvent>
#include <QPainter>
#include <utility>

#include "app/error_box.h"
#include "app/status_bar.h"

namespace clipwell {

namespace {

bool is_enter(const QKeyEvent* key) {
  return key->key() == Qt::Key_Return || key->key() == Qt::Key_Enter;
}

// A link label as a link: its name, focus states, and a press action that clicks it.
class TLinkAccessible : public QAccessibleWidget {
 public:
  explicit TLinkAccessible(TLinkLabel* label) : QAccessibleWidget(label, QAccessible::Link) {}

  QString text(QAccessible::Text kind) const override {
    QString text = QAccessibleWidget::text(kind);
    if (kind == QAccessible::Name && text.isEmpty())
      text = static_cast<const QLabel*>(widget())->text();
    return text;
  }
  QStringList actionNames() const override { return {pressAction(), setFocusAction()}; }
  void doAction(const QString& action) override {
    if (action != pressAction()) return QAccessibleWidget::doAction(action);
    // After the reader's call has had its answer: the page opens outside this call.
    auto* label = static_cast<TLinkLabel*>(widget());
    if (label->isEnabled())
      QMetaObject::invokeMethod(label, &TLinkLabel::clicked, Qt::QueuedConnection);
  }
};

// The gauge as a read-only progress bar whose value is the percentage it shows.
class TGaugeAccessible : public QAccessibleWidget, public QAccessibleValueInterface {
 public:
  explicit TGaugeAccessible(TGauge* gauge) : QAccessibleWidget(gauge, QAccessible::ProgressBar) {}

  void* interface_cast(QAccessible::InterfaceType type) override {
    // Qt's bridge offers Increase and Decrease on whatever has a value, asking for the value
    // right after the actions. The gauge takes no input: that one question finds no value, and
    // the gauge has no actions at all. Every other reader of the value finds it.
    const bool after_actions = std::exchange(m_actions_asked, type == QAccessible::ActionInterface);
    if (type == QAccessible::ActionInterface) return nullptr;
    if (type == QAccessible::ValueInterface)
      return after_actions ? nullptr : static_cast<QAccessibleValueInterface*>(this);
    return QAccessibleWidget::interface_cast(type);
  }
  QString text(QAccessible::Text kind) const override {
    if (kind == QAccessible::Value) return QString::number(gauge()->percent()) + "%";
    return QAccessibleWidget::text(kind);
  }
  QAccessible::State state() const override {
    QAccessible::State state = QAccessibleWidget::state();
    state.readOnly = true;
    return state;
  }
  QVariant currentValue() const override { return gauge()->percent(); }
  void setCurrentValue(const QVariant&) override {}  // shows progress, takes no input
  QVariant maximumValue() const override { return 100; }
  QVariant minimumValue() const override { return 0; }
  QVariant minimumStepSize() const override { return 1; }

 private:
  const TGauge* gauge() const { return static_cast<const TGauge*>(object()); }
  bool m_actions_asked = false;
};

// The status bar as a status bar, whose name is all it shows and how the last job ended: what a
// screen reader's command to read the status bar says first.
class TStatusBarAccessible : public QAccessibleWidget {
 public:
  explicit TStatusBarAccessible(TStatusBar* bar) : QAccessibleWidget(bar, QAccessible::StatusBar) {}
  QString text(QAccessible::Text kind) const override {
    if (kind == QAccessible::Name) return static_cast<const TStatusBar*>(object())->spoken_text();
    return QAccessibleWidget::text(kind);
  }
};

// A status bar panel, named by the text it shows now; the bar tells of changes at its pace.
class TPanelAccessible : public QAccessibleWidget {
 public:
  explicit TPanelAccessible(QLabel* panel) : QAccessibleWidget(panel, QAccessible::StaticText) {}
  QString text(QAccessible::Text kind) const override {
    if (kind == QAccessible::Name)
      return TStatusBar::panel_name(static_cast<const QLabel*>(object()));
    return QAccessibleWidget::text(kind);
  }
};

// Words for a screen reader, met as a notification that appears.
class TAnnouncementAccessible : public QAccessibleWidget {
 public:
  explicit TAnnouncementAccessible(TAnnouncement* announcement)
      : QAccessibleWidget(announcement, QAccessible::Notification) {}
  QString text(QAccessible::Text kind) const override {
    if (kind == QAccessible::Name) return static_cast<const TAnnouncement*>(object())->text();
    return QAccessibleWidget::text(kind);
  }
};

// A drop-down list as a combo box whose text is its current entry: what a screen reader reads as
// its value. Its one child is the list that drops down, as with Qt's own.
class TListAccessible : public QAccessibleWidget, public QAccessibleTextInterface {
 public:
  explicit TListAccessible(QComboBox* list) : QAccessibleWidget(list, QAccessible::ComboBox) {}

  void* interface_cast(QAccessible::InterfaceType type) override {
    if (type == QAccessible::TextInterface) return static_cast<QAccessibleTextInterface*>(this);
    return QAccessibleWidget::interface_cast(type);
  }
  QString text(QAccessible::Text kind) const override {
    if (kind == QAccessible::Name || kind == QAccessible::Value) return entry();
    return QAccessibleWidget::text(kind);
  }
  QAccessible::State state() const override {
    QAccessible::State state = QAccessibleWidget::state();
    state.expandable = true;
    state.expanded = list()->view()->isVisible();
    state.collapsed = !state.expanded;
    return state;
  }
  int childCount() const override { return 1; }
  QAccessibleInterface* child(int index) const override {
    return index == 0 ? QAccessible::queryAccessibleInterface(list()->view()) : nullptr;
  }
  int indexOfChild(const QAccessibleInterface* child) const override {
    return child && child->object() == list()->view() ? 0 : -1;
  }
  QStringList actionNames() const override {
    return QStringList{showMenuAction(), pressAction()} + QAccessibleWidget::actionNames();
  }
  void doAction(const QString& action) override {
    if (action != showMenuAction() && action != pressAction())
      return QAccessibleWidget::doAction(action);
    if (list()->view()->isVisible())
      list()->hidePopup();
    else
      list()->showPopup();
  }

  // The text: the current entry, with the caret before it and nothing selected.
  QString text(int start, int end) const override { return entry().mid(start, end - start); }
  int characterCount() const override { return static_cast<int>(entry().size()); }
  int cursorPosition() const override { return 0; }
  void setCursorPosition(int) override {}
  void selection(int, int* start, int* end) const override { *start = *end = 0; }
  int selectionCount() const override { return 0; }
  void addSelection(int, int) override {}
  void removeSelection(int) override {}
  void setSelection(int, int, int) override {}
  QRect characterRect(int) const override { return {}; }
  int offsetAtPoint(const QPoint&) const override { return -1; }
  void scrollToSubstring(int, int) override {}
  QString attributes(int offset, int* start, int* end) const override {
    *start = *end = offset;
    return {};
  }

 private:
  QComboBox* list() const { return static_cast<QComboBox*>(object()); }
  QString entry() const { return list()->currentText(); }
};

// A text field as Qt's own reads it, but with the one formatting run that its text has: from
// its start to its end. Qt's answers an empty run at every offset, and a screen reader that
// walks the runs to read the field then stops one character short.
class TLineEditAccessible : public QAccessibleWidget,
                            public QAccessibleTextInterface,
                            public QAccessibleEditableTextInterface {
 public:
  explicit TLineEditAccessible(QLineEdit* edit)
      : QAccessibleWidget(edit, QAccessible::EditableText) {
    addControllingSignal(QLatin1String("textChanged(const QString&)"));
    addControllingSignal(QLatin1String("returnPressed()"));
  }

  void* interface_cast(QAccessible::InterfaceType type) override {
    if (type == QAccessible::TextInterface) return static_cast<QAccessibleTextInterface*>(this);
    if (type == QAccessible::EditableTextInterface)
      return static_cast<QAccessibleEditableTextInterface*>(this);
    return QAccessibleWidget::interface_cast(type);
  }
  QString text(QAccessible::Text kind) const override {
    if (kind == QAccessible::Value) return shown();
    return QAccessibleWidget::text(kind);
  }
  void setText(QAccessible::Text kind, const QString& text) override {
    if (kind != QAccessible::Value) return QAccessibleWidget::setText(kind, text);
    if (!edit()->isReadOnly()) edit()->setText(text);
  }
  QAccessible::State state() const override {
    QAccessible::State state = QAccessibleWidget::state();
    if (edit()->isReadOnly())
      state.readOnly = true;
    else
      state.editable = true;
    state.passwordEdit = edit()->echoMode() != QLineEdit::Normal;
    state.selectable = true;
    state.selected = edit()->hasSelectedText();
    return state;
  }

  // What the field shows: a password as the dots that stand for it.
  QString text(int start, int end) const override {
    if (start > end) return {};
    return shown().mid(start, end - start);
  }
  int characterCount() const override { return static_cast<int>(shown().size()); }
  int cursorPosition() const override { return edit()->cursorPosition(); }
  void setCursorPosition(int position) override { edit()->setCursorPosition(position); }
  void selection(int index, int* start, int* end) const override {
    *start = *end = 0;
    if (index != 0 || !edit()->hasSelectedText()) return;
    *start = edit()->selectionStart();
    *end = edit()->selectionEnd();
  }
  int selectionCount() const override { return edit()->hasSelectedText() ? 1 : 0; }
  void addSelection(int start, int end) override { setSelection(0, start, end); }
  void removeSelection(int index) override {
    if (index == 0) edit()->deselect();
  }
  void setSelection(int index, int start, int end) override {
    if (index == 0) edit()->setSelection(start, end - start);
  }
  QRect characterRect(int offset) const override {
    // From the caret's place, which holds the field's scroll and alignment.
    const QString text = shown();
    if (offset < 0 || offset >= text.size()) return {};
    const QFontMetrics metrics(edit()->font());
    const QRect caret = TCaretPeek::caret(edit());
    const int x = caret.center().x() + metrics.horizontalAdvance(text.left(offset)) -
                  metrics.horizontalAdvance(text.left(edit()->cursorPosition()));
    const QRect local(x, caret.top(), metrics.horizontalAdvance(text.at(offset)), caret.height());
    return QRect(edit()->mapToGlobal(local.topLeft()), local.size());
  }
  int offsetAtPoint(const QPoint& point) const override {
    const QPoint local = edit()->mapFromGlobal(point);
    return edit()->rect().contains(local) ? edit()->cursorPositionAt(local) : -1;
  }
  void scrollToSubstring(int, int end) override { edit()->setCursorPosition(end); }
  QString attributes(int offset, int* start, int* end) const override {
    // One run, with the field's own font, over the whole text; none past its end.
    const int length = characterCount();
    if (offset < 0 || offset > length) {
      *start = *end = -1;
      return {};
    }
    *start = 0;
    *end = length;
    return {};
  }

  void deleteText(int start, int end) override {
    if (edit()->isReadOnly()) return;
    edit()->setSelection(start, end - start);
    edit()->del();
  }
  void insertText(int offset, const QString& text) override {
    if (edit()->isReadOnly()) return;
    edit()->setCursorPosition(offset);
    edit()->insert(text);
  }
  void replaceText(int start, int end, const QString& text) override {
    if (edit()->isReadOnly()) return;
    edit()->setSelection(start, end - start);
    edit()->insert(text);
  }

 private:
  // The caret's rectangle, which QLineEdit keeps to itself and its subclasses.
  struct TCaretPeek : QLineEdit {
    static QRect caret(const QLineEdit* edit) {
      constexpr QRect (QLineEdit::*rect)() const = &TCaretPeek::cursorRect;
      return (edit->*rect)();
    }
  };

  QLineEdit* edit() const { return static_cast<QLineEdit*>(object()); }
  QString shown() const {
    return edit()->echoMode() == QLineEdit::Normal ? edit()->text() : edit()->displayText();
  }
};

QAccessibleInterface* window_accessible(const QString&, QObject* object) {
  if (auto* window = qobject_cast<TTopWindow*>(object))
    return new QAccessibleWidget(window, QAccessible::Window);
  if (auto* label = qobject_cast<TLinkLabel*>(object)) return new TLinkAccessible(label);
  if (auto* gauge = qobject_cast<TGauge*>(object)) return new TGaugeAccessible(gauge);
  if (auto* bar = qobject_cast<TStatusBar*>(object)) return new TStatusBarAccessible(bar);
  if (auto* announcement = qobject_cast<TAnnouncement*>(object))
    return new TAnnouncementAccessible(announcement);
  if (auto* edit = qobject_cast<QLineEdit*>(object)) return new TLineEditAccessible(edit);
  if (auto* list = qobject_cast<QComboBox*>(object); list && !list->isEditable())
    return new TListAccessible(list);
  if (auto* label = qobject_cast<QLabel*>(object))
    for (QWidget* above = label->parentWidget(); above; above = above->parentWidget())
      if (qobject_cast<TStatusBar*>(above)) return new TPanelAccessible(label);
  return nullptr;
}

}  // namespace

QString visible_caption(const QString& caption) {
  QString shown;
  for (qsizetype i = 0; i < caption.size(); ++i) {
    if (caption[i] == '&' && i + 1 < caption.size()) ++i;  // "&&" shows one "&"
    shown += caption[i];
  }
  return shown;
}

void read_entries_aloud(QComboBox* list) {
  QObject::connect(list, &QComboBox::currentIndexChanged, list, [list](int index) {
    if (!list->hasFocus() || list->view()->isVisible() || index < 0) return;
    QAccessibleInterface* view = QAccessible::queryAccessibleInterface(list->view());
    if (!view) return;
    QAccessibleInterface* entry = view->child(index);
    if (!entry) return;
    QAccessibleEvent event(entry, QAccessible::Focus);
    QAccessible::updateAccessibility(&event);
  });
}

namespace {
// Gives each message box, as it first shows, a focus ring around its buttons.
class TBoxRings : public QObject {
 public:
  using QObject::QObject;

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override {
    if (event->type() != QEvent::Show) return false;
    auto* box = qobject_cast<QMessageBox*>(watched);
    if (!box || box->findChild<TFocusRing*>(QString(), Qt::FindDirectChildrenOnly)) return false;
    auto* ring = new TFocusRing(box);
    for (QAbstractButton* button : box->buttons()) ring->watch(button);
    return false;
  }
};
}  // namespace

void install_accessibility() {
  static const bool installed = [] {
    QAccessible::installFactory(window_accessible);
    if (auto* application = QCoreApplication::instance())
      application->installEventFilter(new TBoxRings(application));
    return true;
  }();
  (void)installed;
}

TLinkLabel::TLinkLabel(QWidget* parent) : QLabel(parent) {
  setCursor(Qt::PointingHandCursor);
  setFocusPolicy(Qt::StrongFocus);
}

void TLinkLabel::mouseReleaseEvent(QMouseEvent* event) {
  QLabel::mouseReleaseEvent(event);
  if (event->button() == Qt::LeftButton && rect().contains(event->position().toPoint()))
    emit clicked();
}

void TLinkLabel::keyPressEvent(QKeyEvent* event) {
  if ((event->key() == Qt::Key_Space || is_enter(event)) && !event->isAutoRepeat() &&
      event->modifiers() == Qt::NoModifier) {
    emit clicked();
    return;
  }
  QLabel::keyPressEvent(event);
}

namespace {
constexpr int button_width = 18;

// Clicks its button on Enter.
class TEnterClicks : public QObject {
 public:
  using QObject::QObject;

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override {
    if (event->type() != QEvent::KeyPress) return false;
    const auto* key = static_cast<QKeyEvent*>(event);
    auto* button = qobject_cast<QAbstractButton*>(watched);
    if (!button || !is_enter(key) || key->isAutoRepeat() || !button->isEnabled()) return false;
    button->click();
    return true;
  }
};
}  // namespace

void click_on_enter(QAbstractButton* button) {
  button->installEventFilter(new TEnterClicks(button));
}

TDirectoryEdit::TDirectoryEdit(QWidget* parent)
    : QWidget(parent), m_edit(new QLineEdit(this)), m_button(new QToolButton(this)) {
  m_edit->setReadOnly(true);
  m_edit->setFrame(false);
  m_edit->installEventFilter(this);
  m_button->setIcon(QIcon(":/folder.png"));
  m_button->setIconSize({13, 12});
  m_button->setFocusPolicy(Qt::StrongFocus);
  m_button->setAccessibleName("Select Directory");
  m_button->setAccessibleDescription("Chooses another folder");
  m_button->setAutoRaise(false);
  click_on_enter(m_button);
  setFocusProxy(m_edit);
  connect(m_button, &QToolButton::clicked, this, &TDirectoryEdit::browse);
  connect(m_edit, &QLineEdit::textChanged, this, &TDirectoryEdit::changed);
}

void TDirectoryEdit::resizeEvent(QResizeEvent*) {
  m_edit->setGeometry(0, 0, width() - button_width, height());
  m_button->setGeometry(width() - button_width, 0, button_width, height());
}

// F4 and Alt+Down open the folder dialog from the field, as they open a list.
bool TDirectoryEdit::eventFilter(QObject* watched, QEvent* event) {
  if (watched == m_edit && event->type() == QEvent::KeyPress) {
    const auto* key = static_cast<QKeyEvent*>(event);
    const Qt::KeyboardModifiers modifiers = key->modifiers() & ~Qt::KeypadModifier;
    if ((key->key() == Qt::Key_F4 && modifiers == Qt::NoModifier) ||
        (key->key() == Qt::Key_Down && modifiers == Qt::AltModifier)) {
      if (m_button->isEnabled()) m_button->click();
      return true;
    }
  }
  return QWidget::eventFilter(watched, event);
}

void TDirectoryEdit::setText(const QString& folder) { m_edit->setText(folder); }

void TDirectoryEdit::browse() {
  const QString folder = QFileDialog::getExistingDirectory(this, "Select Directory", text());
  hand_back_focus(window());
  if (!folder.isEmpty()) setText(QDir::toNativeSeparators(folder));
}

TFocusRing::TFocusRing(QWidget* window) : QWidget(window) {
  setAttribute(Qt::WA_TransparentForMouseEvents);
  setFocusPolicy(Qt::NoFocus);
  hide();
}

void TFocusRing::watch(QWidget* control) {
  control->installEventFilter(this);
  // One that has the focus already, since before the ring was there.
  if (control->hasFocus()) take(control);
}

void TFocusRing::watch_every_control() {
  for (QWidget* control : parentWidget()->findChildren<QWidget*>())
    if (control != this && control->window() == parentWidget() &&
        (control->focusPolicy() & Qt::TabFocus))
      watch(control);
}

bool TFocusRing::eventFilter(QObject* watched, QEvent* event) {
  auto* widget = qobject_cast<QWidget*>(watched);
  switch (event->type()) {
    case QEvent::FocusIn:
      if (widget) take(widget);
      break;
    case QEvent::FocusOut:
    case QEvent::Hide:
      if (widget == m_target) hide();
      break;
    case QEvent::Move:
    case QEvent::Resize:
      if (m_target && isVisible()) follow();
      break;
    default:
      break;
  }
  return false;
}

void TFocusRing::take(QWidget* control) {
  if (control->window() != parentWidget()) return;
  // The panels around the control move with the window's height: follow them.
  if (m_target)
    for (QWidget* at = m_target->parentWidget(); at && at != parentWidget();
         at = at->parentWidget())
      at->removeEventFilter(this);
  m_target = control;
  for (QWidget* at = control->parentWidget(); at && at != parentWidget(); at = at->parentWidget())
    at->installEventFilter(this);
  follow();
}

void TFocusRing::follow() {
  if (!m_target || !m_target->hasFocus()) return;
  const QRect area(m_target->mapTo(parentWidget(), QPoint(0, 0)), m_target->size());
  setGeometry(area.adjusted(-margin, -margin, margin, margin));
  raise();
  show();
  update();
}

void TFocusRing::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  const QRect outer = rect();
  const auto frame = [&painter](const QRect& area, int width, const QColor& colour) {
    painter.fillRect(QRect(area.left(), area.top(), area.width(), width), colour);
    painter.fillRect(QRect(area.left(), area.bottom() - width + 1, area.width(), width), colour);
    painter.fillRect(QRect(area.left(), area.top(), width, area.height()), colour);
    painter.fillRect(QRect(area.right() - width + 1, area.top(), width, area.height()), colour);
  };
  frame(outer, 1, Qt::white);
  frame(outer.adjusted(1, 1, -1, -1), 2, Qt::black);
}

}  // namespace clipwell
