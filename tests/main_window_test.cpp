#include "app/main_unit.h"

#include <gtest/gtest.h>

#include <QAccessible>
#include <QAccessibleValueInterface>
#include <QDropEvent>
#include <QKeyEvent>
#include <QMimeData>
#include <QSizeGrip>
#include <QTimer>
#include <QUrl>
#include <algorithm>

#include "app/command_line.h"
#include "app/error_box.h"
#include "dialogs.h"
#include "download/progress.h"
#include "download/transfer/resumable_transfer.h"
#include "download/transfer_rate.h"
#include "fake_site.h"
#include "form_setup.h"
#include "resolve/endpoints.h"
#include "resolve/ytdlp.h"
#include "settings/settings_store.h"
#include "temp_folder.h"

namespace clipwell {
namespace {

struct TControl {
  const char* name;
  const char* kind;
  QRect geometry;
  QString text;
};

// A caption as it shows, its Alt letter's mark taken out.
QString text_of(QWidget* control) {
  if (auto* label = qobject_cast<QLabel*>(control)) return visible_caption(label->text());
  if (auto* edit = qobject_cast<QLineEdit*>(control)) return edit->text();
  if (auto* button = qobject_cast<QAbstractButton*>(control))
    return visible_caption(button->text());
  if (auto* list = qobject_cast<QComboBox*>(control)) {
    QStringList items;
    for (int i = 0; i < list->count(); ++i) items << list->itemText(i);
    return items.join("|");
  }
  return {};
}

TEST(MainWindow, HoldsEveryControlInPlace) {
  T_mainForm form;
  EXPECT_EQ(form.windowTitle(), "_mainForm");
  EXPECT_EQ(form.size(), QSize(557, 316));
  EXPECT_EQ(form.window_height(), 350);
  EXPECT_FALSE(form.windowFlags() & Qt::WindowMaximizeButtonHint);
  EXPECT_EQ(form.Panel1->geometry(), QRect(0, 0, 557, 297));
  EXPECT_EQ(form.MainStatusBar->geometry(), QRect(0, 297, 557, 19));

  const TControl table[] = {
      {"StopButton", "QToolButton", {410, 2, 20, 17}, ""},
      {"SiteLabel", "clipwell::TLinkLabel", {291, 16, 143, 13}, "www.clipwell.example"},
      {"Label1", "clipwell::TLinkLabel", {306, 33, 117, 13}, "Online video grabber"},
      {"Label2", "clipwell::TLinkLabel", {318, 49, 87, 13}, "Get Full Version"},
      {"SaveToHTMLabel", "QLabel", {5, 95, 50, 17}, "Save To:"},
      {"SaveAdvDirectoryEdit", "clipwell::TDirectoryEdit", {55, 91, 400, 19}, ""},
      {"OpenLabel", "clipwell::TLinkLabel", {473, 92, 41, 13}, "Open ..."},
      {"SaveAsHTMLabel", "QLabel", {5, 120, 50, 17}, "Save As:"},
      {"AviALComboBox", "QComboBox", {57, 116, 145, 21}, "AVI|MPEG|FLV|WMV|MP4|MP3"},
      {"DownloadHTMLabel", "QLabel", {220, 120, 86, 17}, "Download From:"},
      {"DownloadALComboBox", "QComboBox", {311, 116, 145, 21}, "Auto"},
      {"ExampleHTMLabel", "QLabel", {57, 147, 41, 17}, "Example:"},
      {"ExampleMemo",
       "QLineEdit",
       {103, 147, 323, 14},
       QString::fromStdString(youtube_example_link)},
      {"LinkHTMLabel", "QLabel", {17, 163, 32, 17}, "Link:"},
      {"LinkAdvEdit", "QLineEdit", {56, 161, 344, 19}, ""},
      {"StartAdvToolButton", "QToolButton", {409, 161, 112, 19}, "Start"},
      {"NoteHTMLabel",
       "QLabel",
       {174, 211, 363, 17},
       "<b>Note:</b> if you get audio but no video, you might be missing an video codec "},
      {"ServerALStaticText", "QLabel", {15, 240, 33, 15}, "Server"},
      {"ServerALEdit", "QLineEdit", {60, 240, 166, 19}, ""},
      {"PortALStaticText", "QLabel", {233, 241, 21, 15}, "Port"},
      {"PortALEdit", "QLineEdit", {264, 240, 41, 19}, ""},
      {"UsernameALStaticText", "QLabel", {15, 270, 50, 15}, "Username"},
      {"UsernameALEdit", "QLineEdit", {75, 267, 101, 19}, ""},
      {"PassALStaticText", "QLabel", {185, 270, 48, 15}, "Password"},
      {"PasswordALEdit", "QLineEdit", {245, 267, 101, 19}, ""},
  };
  for (const TControl& row : table) {
    auto* control = form.findChild<QWidget*>(row.name);
    ASSERT_NE(control, nullptr) << row.name;
    EXPECT_STREQ(control->metaObject()->className(), row.kind) << row.name;
    // Plain labels keep their place and height but may grow to the right to fit the face at hand.
    if (QString(row.kind) == "clipwell::TLinkLabel" || QString(row.name).endsWith("StaticText")) {
      EXPECT_EQ(control->pos(), row.geometry.topLeft()) << row.name;
      EXPECT_EQ(control->height(), row.geometry.height()) << row.name;
      EXPECT_GE(control->width(), row.geometry.width()) << row.name;
    } else {
      EXPECT_EQ(control->geometry(), row.geometry) << row.name;
    }
    EXPECT_EQ(text_of(control), row.text) << row.name;
  }
  EXPECT_EQ(form.LogoImage->geometry(), QRect(9, 8, 205, 50));
  EXPECT_FALSE(form.LogoImage->pixmap().isNull());
  EXPECT_EQ(form.ProxyALCheckBox->pos(), QPoint(15, 209));
  EXPECT_EQ(text_of(form.ProxyALCheckBox), "Use HTTP proxy");
  EXPECT_EQ(form.Label1->toolTip(), form.Label2->toolTip());
  EXPECT_EQ(form.StopButton->toolTip(), "Stop");
}

TEST(MainWindow, SizePanelReachesTheBarsEndAndHoldsEverySizeText) {
  T_mainForm form;
  form.show();
  QApplication::processEvents();
  ASSERT_EQ(form.size(), QSize(557, 316));  // the design size
  // The last panel stretches to the right end of the bar; the size grip lies over its end.
  EXPECT_EQ(form.SizePanel->geometry(), QRect(440, 0, 117, 19));
  EXPECT_EQ(form.SizeLabel->geometry(), QRect(2, 2, 113, 15));
  const auto* grip = form.MainStatusBar->findChild<QSizeGrip*>();
  ASSERT_NE(grip, nullptr);
  EXPECT_TRUE(form.SizePanel->geometry().contains(grip->geometry()));
  EXPECT_EQ(grip->geometry().right(), form.MainStatusBar->rect().right());

  // Every text of a size up to 999.99 Mb, measured in the font the label paints with; the
  // widest of them on both sides of " of " makes the widest text the panel can show.
  const QFontMetrics metrics(form.SizeLabel->font());
  QString widest;
  const auto measure = [&](std::int64_t count) {
    const QString text = QString::fromStdString(format_size(count));
    if (metrics.horizontalAdvance(text) > metrics.horizontalAdvance(widest)) widest = text;
  };
  for (std::int64_t count = 0; count < 1024; ++count) measure(count);
  for (std::int64_t count = 1024; count < 1000000; count += 256) measure(count);
  measure(999999);
  for (std::int64_t count = 1000000; count < 1000000000; count += 10000) measure(count);
  const QString text = "  " + widest + " of " + widest;
  form.show_progress(100, text.toStdString());
  EXPECT_EQ(form.SizeLabel->text(), text);
  EXPECT_LE(metrics.horizontalAdvance(text), form.SizeLabel->contentsRect().width())
      << text.toStdString() << " in " << form.SizeLabel->font().toString().toStdString();
  // The note while a broken transfer waits, at its widest: a minute's wait, the tenth try.
  const QString note = QString::fromStdString(reconnect_note(60, 10, 10));
  form.show_note(note.toStdString());
  EXPECT_EQ(form.SizeLabel->text(), note);
  EXPECT_LE(metrics.horizontalAdvance(note), form.SizeLabel->contentsRect().width())
      << note.toStdString();
}

TEST(MainWindow, StatusBarShowsNoPanelHints) {
  T_mainForm form;
  EXPECT_TRUE(form.MainStatusBar->toolTip().isEmpty());
  for (const QWidget* part : form.MainStatusBar->findChildren<QWidget*>()) {
    if (part == form.StopButton) continue;
    EXPECT_TRUE(part->toolTip().isEmpty()) << part->objectName().toStdString();
  }
  EXPECT_EQ(form.StopButton->toolTip(), "Stop");
}

TEST(MainWindow, StartsIdleWithTheDocumentedStates) {
  T_mainForm form;
  EXPECT_FALSE(form.StopButton->isEnabled());
  EXPECT_TRUE(form.StopButton->autoRepeat());
  EXPECT_TRUE(form.StartAdvToolButton->isEnabled());
  for (QLineEdit* edit :
       {form.ServerALEdit, form.PortALEdit, form.UsernameALEdit, form.PasswordALEdit})
    EXPECT_FALSE(edit->isEnabled()) << edit->objectName().toStdString();
  EXPECT_FALSE(form.ProxyALCheckBox->isChecked());
  EXPECT_EQ(form.AviALComboBox->currentIndex(), 0);
  EXPECT_FALSE(form.AviALComboBox->isEditable());
  EXPECT_FALSE(form.DownloadALComboBox->isEditable());
  EXPECT_EQ(form.LinkAdvEdit->maxLength(), 255);
  EXPECT_EQ(form.PasswordALEdit->echoMode(), QLineEdit::Password);
  EXPECT_TRUE(form.SaveAdvDirectoryEdit->edit()->isReadOnly());
  EXPECT_TRUE(form.ExampleMemo->isReadOnly());
  EXPECT_EQ(form.ExampleMemo->focusPolicy(), Qt::NoFocus);
}

// The controls that Tab visits from the focus, by name; the folder's button after its field.
QStringList tab_walk(T_mainForm& form, int steps, bool backwards = false) {
  QStringList names;
  for (int i = 0; i < steps; ++i) {
    QKeyEvent tab(QEvent::KeyPress, backwards ? Qt::Key_Backtab : Qt::Key_Tab,
                  backwards ? Qt::ShiftModifier : Qt::NoModifier);
    QApplication::sendEvent(QApplication::focusWidget(), &tab);
    QWidget* at = QApplication::focusWidget();
    if (at == form.SaveAdvDirectoryEdit->edit())
      names << "SaveAdvDirectoryEdit";
    else if (at == form.SaveAdvDirectoryEdit->button())
      names << "SelectDirectoryButton";
    else
      names << (at ? at->objectName() : "nothing");
  }
  return names;
}

QWidget* show_focused(T_mainForm& form) {
  form.show();
  form.activateWindow();
  QApplication::processEvents();
  return QApplication::focusWidget();
}

TEST(MainWindow, FocusStartsInTheLinkAndTabReachesEveryControlInOrder) {
  T_mainForm form;
  EXPECT_EQ(show_focused(form), form.LinkAdvEdit);
  // The order among the controls the form always had stays; Start follows the link, the folder's
  // button its field, the links follow in screen order, Stop only while it is enabled.
  const QStringList idle = {"StartAdvToolButton",
                            "AviALComboBox",
                            "ProxyALCheckBox",
                            "DownloadALComboBox",
                            "SaveAdvDirectoryEdit",
                            "SelectDirectoryButton",
                            "OpenLabel",
                            "SiteLabel",
                            "Label1",
                            "Label2",
                            "LinkAdvEdit"};
  EXPECT_EQ(tab_walk(form, static_cast<int>(idle.size())), idle);
  QStringList back = idle;
  std::reverse(back.begin(), back.end());
  back.removeFirst();
  back << "LinkAdvEdit";
  EXPECT_EQ(tab_walk(form, static_cast<int>(back.size()), true), back);

  form.enable_all();  // after a job the proxy edits are enabled too
  EXPECT_EQ(tab_walk(form, 8),
            QStringList({"StartAdvToolButton", "AviALComboBox", "ProxyALCheckBox", "ServerALEdit",
                         "PortALEdit", "UsernameALEdit", "PasswordALEdit", "DownloadALComboBox"}));

  // While a job runs: Stop and the web links, Stop first.
  form.LinkAdvEdit->setFocus();
  form.disable_all();
  EXPECT_EQ(QApplication::focusWidget(), form.StopButton);
  EXPECT_EQ(tab_walk(form, 5),
            QStringList({"SiteLabel", "Label1", "Label2", "StopButton", "SiteLabel"}));
}

// Records which controls the focus enters.
struct TFocusLog : QObject {
  QStringList entered;
  explicit TFocusLog(T_mainForm& form) {
    for (QWidget* control : form.findChildren<QWidget*>()) control->installEventFilter(this);
  }
  bool eventFilter(QObject* watched, QEvent* event) override {
    if (event->type() == QEvent::FocusIn) entered << watched->objectName();
    return false;
  }
};

TEST(MainWindow, AJobMovesTheFocusToStopAndBackToTheLinkInOneStep) {
  T_mainForm form;
  show_focused(form);
  form.enable_all();  // the proxy edits enabled: the focus would have the most to walk through
  for (QWidget* from :
       {static_cast<QWidget*>(form.LinkAdvEdit), static_cast<QWidget*>(form.StartAdvToolButton),
        static_cast<QWidget*>(form.PasswordALEdit)}) {
    from->setFocus();
    QApplication::processEvents();
    TFocusLog log(form);
    form.disable_all();
    EXPECT_EQ(log.entered, QStringList{"StopButton"}) << from->objectName().toStdString();
    log.entered.clear();
    form.enable_all();
    EXPECT_EQ(log.entered, QStringList{"LinkAdvEdit"}) << from->objectName().toStdString();
  }
  // A web link the user went to during the job keeps the focus when the transfer begins.
  form.disable_all();
  form.Label1->setFocus();
  form.disable_all();
  EXPECT_EQ(QApplication::focusWidget(), form.Label1);
  form.enable_all();
  EXPECT_EQ(QApplication::focusWidget(), form.LinkAdvEdit);
}

void press(QWidget* control, int key, Qt::KeyboardModifiers modifiers = Qt::NoModifier) {
  QKeyEvent down(QEvent::KeyPress, key, modifiers);
  QApplication::sendEvent(control, &down);
  QKeyEvent up(QEvent::KeyRelease, key, modifiers);
  QApplication::sendEvent(control, &up);
}

TEST(MainWindow, SpaceAndEnterActivateButtonsAndLinksAndEscapeStops) {
  T_mainForm form;
  show_focused(form);
  // Each key on each control: the links' and Start's own events, Stop's flag.
  int opened = 0;
  for (TLinkLabel* link : {form.SiteLabel, form.Label1, form.Label2, form.OpenLabel}) {
    QObject::disconnect(link, &TLinkLabel::clicked, nullptr, nullptr);
    QObject::connect(link, &TLinkLabel::clicked, [&opened] { ++opened; });
  }
  int started = 0;
  QObject::disconnect(form.StartAdvToolButton, &QToolButton::clicked, nullptr, nullptr);
  QObject::connect(form.StartAdvToolButton, &QToolButton::clicked, [&started] { ++started; });
  for (const int key : {Qt::Key_Space, Qt::Key_Return, Qt::Key_Enter}) {
    for (TLinkLabel* link : {form.SiteLabel, form.Label1, form.Label2, form.OpenLabel}) {
      link->setFocus();
      press(link, key);
    }
    form.StartAdvToolButton->setFocus();
    press(form.StartAdvToolButton, key);
  }
  EXPECT_EQ(opened, 12);
  EXPECT_EQ(started, 3);

  // Escape does nothing while no job runs, and what Stop does while one does.
  int stops = 0;
  QObject::connect(form.StopButton, &QToolButton::clicked, [&stops] { ++stops; });
  press(form.LinkAdvEdit, Qt::Key_Escape);
  EXPECT_EQ(stops, 0);
  form.disable_all();
  press(QApplication::focusWidget(), Qt::Key_Escape);
  EXPECT_EQ(stops, 1);
  form.SiteLabel->setFocus();
  press(form.SiteLabel, Qt::Key_Escape);
  EXPECT_EQ(stops, 2);
}

// The job hands the focus to Stop as it starts, most often from the Enter that started it:
// that Enter again, or its repeat, never stops it. A press the user means does.
TEST(MainWindow, EnterPressesStopOnlyWhereTheUserPutTheFocus) {
  T_mainForm form;
  show_focused(form);
  int stops = 0;
  QObject::connect(form.StopButton, &QToolButton::clicked, [&stops] { ++stops; });
  const auto enter_again = [] {
    for (const int key : {Qt::Key_Return, Qt::Key_Enter}) {
      press(QApplication::focusWidget(), key);
      QKeyEvent repeat(QEvent::KeyPress, key, Qt::NoModifier, QString(), true);
      QApplication::sendEvent(QApplication::focusWidget(), &repeat);
    }
  };
  form.LinkAdvEdit->setFocus();
  form.disable_all();  // as the job does
  ASSERT_EQ(QApplication::focusWidget(), form.StopButton);
  enter_again();
  EXPECT_EQ(stops, 0);
  press(form.StopButton, Qt::Key_Space);
  EXPECT_EQ(stops, 1);
  press(form.StopButton, Qt::Key_Escape);
  EXPECT_EQ(stops, 2);
  enter_again();
  EXPECT_EQ(stops, 2);

  // Tab away and back: now Enter is the user's press, and it stops once, its repeat never.
  press(form.StopButton, Qt::Key_Tab);
  ASSERT_EQ(QApplication::focusWidget(), form.SiteLabel);
  press(form.SiteLabel, Qt::Key_Backtab, Qt::ShiftModifier);
  ASSERT_EQ(QApplication::focusWidget(), form.StopButton);
  enter_again();
  EXPECT_EQ(stops, 4);  // Return and Enter

  // The next job puts the focus there itself again.
  form.enable_all();
  form.disable_all();
  ASSERT_EQ(QApplication::focusWidget(), form.StopButton);
  enter_again();
  EXPECT_EQ(stops, 4);
}

TEST(MainWindow, TheFolderDialogOpensFromTheKeyboard) {
  T_mainForm form;
  show_focused(form);
  QStringList titles;
  const auto close_dialogs = [&titles] {
    QTimer::singleShot(20, [&titles] {
      if (QWidget* dialog = QApplication::activeModalWidget()) {
        titles << dialog->windowTitle();
        dialog->close();
      }
    });
  };
  struct TKey {
    QWidget* control;
    int key;
    Qt::KeyboardModifiers modifiers;
  };
  QWidget* field = form.SaveAdvDirectoryEdit->edit();
  QWidget* button = form.SaveAdvDirectoryEdit->button();
  for (const TKey& k :
       {TKey{button, Qt::Key_Space, Qt::NoModifier}, TKey{button, Qt::Key_Return, Qt::NoModifier},
        TKey{field, Qt::Key_F4, Qt::NoModifier}, TKey{field, Qt::Key_Down, Qt::AltModifier}}) {
    k.control->setFocus();
    close_dialogs();
    press(k.control, k.key, k.modifiers);
  }
  EXPECT_EQ(titles, QStringList(4, "Select Directory"));
  // Down alone or typing change nothing in the read-only field.
  close_dialogs();
  press(field, Qt::Key_Down);
  press(field, Qt::Key_A);
  QApplication::processEvents();
  EXPECT_EQ(titles.size(), 4);
}

TEST(MainWindow, AFocusRingShowsOnEveryControl) {
  T_mainForm form;
  show_focused(form);
  auto* ring = form.findChild<TFocusRing*>();
  ASSERT_NE(ring, nullptr);
  EXPECT_TRUE(ring->isVisible());  // around the link, which has the focus first
  EXPECT_EQ(ring->target(), form.LinkAdvEdit);
  form.enable_all();
  form.StopButton->setEnabled(true);
  for (QWidget* control : std::initializer_list<QWidget*>{
           form.StartAdvToolButton, form.StopButton, form.SaveAdvDirectoryEdit->button(),
           form.OpenLabel, form.SiteLabel, form.Label1, form.Label2, form.AviALComboBox,
           form.DownloadALComboBox, form.ProxyALCheckBox, form.ServerALEdit, form.PasswordALEdit,
           form.SaveAdvDirectoryEdit->edit(), form.LinkAdvEdit}) {
    control->setFocus();
    QApplication::processEvents();
    EXPECT_TRUE(ring->isVisible()) << control->objectName().toStdString();
    EXPECT_EQ(ring->geometry(), QRect(control->mapTo(&form, QPoint(0, 0)), control->size())
                                    .adjusted(-TFocusRing::margin, -TFocusRing::margin,
                                              TFocusRing::margin, TFocusRing::margin))
        << control->objectName().toStdString();
    // Black inside white, at the ring's edge.
    const QImage image = ring->grab().toImage();
    EXPECT_EQ(image.pixelColor(0, 0), QColor(Qt::white));
    EXPECT_EQ(image.pixelColor(1, 1), QColor(Qt::black));
    EXPECT_EQ(image.pixelColor(2, 2), QColor(Qt::black));
  }
  // It follows Stop when the window's height moves the status bar.
  form.StopButton->setFocus();
  form.set_window_height(T_mainForm::collapsed_height);
  EXPECT_EQ(ring->geometry().center(),
            QRect(form.StopButton->mapTo(&form, QPoint(0, 0)), form.StopButton->size()).center());
  form.LinkAdvEdit->setFocus();
  EXPECT_EQ(ring->target(), form.LinkAdvEdit);
  // Gone with the focus, when the window has none.
  form.LinkAdvEdit->clearFocus();
  QApplication::processEvents();
  EXPECT_FALSE(ring->isVisible());
}

TEST(MainWindow, BusyAndIdleSwitchExactlyTheJobControls) {
  T_mainForm form;
  const QList<QWidget*> inputs = {
      form.StartAdvToolButton, form.SaveAdvDirectoryEdit, form.OpenLabel,       form.AviALComboBox,
      form.LinkAdvEdit,        form.DownloadALComboBox,   form.ProxyALCheckBox, form.ServerALEdit,
      form.PortALEdit,         form.UsernameALEdit,       form.PasswordALEdit};
  const QList<QWidget*> untouched = {form.SiteLabel, form.Label1, form.Label2, form.ExampleMemo,
                                     form.NoteHTMLabel};
  form.disable_all();
  EXPECT_TRUE(form.StopButton->isEnabled());
  for (QWidget* control : inputs)
    EXPECT_FALSE(control->isEnabled()) << control->objectName().toStdString();
  for (QWidget* control : untouched)
    EXPECT_TRUE(control->isEnabled()) << control->objectName().toStdString();
  form.enable_all();
  EXPECT_FALSE(form.StopButton->isEnabled());
  // The proxy edits come back enabled whether or not the proxy box is ticked.
  for (QWidget* control : inputs)
    EXPECT_TRUE(control->isEnabled()) << control->objectName().toStdString();
}

TEST(MainWindow, ExampleLineFollowsTheDownloadSource) {
  T_mainForm form;
  const QString youtube = QString::fromStdString(youtube_example_link);
  EXPECT_EQ(form.ExampleMemo->text(), youtube);
  form.DownloadALComboBox->addItems({"YouTube", "Google Video"});
  form.DownloadALComboBox->setCurrentIndex(2);
  emit form.DownloadALComboBox->activated(2);
  EXPECT_EQ(form.ExampleMemo->text(), QString::fromStdString(google_video_example_link));
  EXPECT_NE(google_video_example_link, google_video_message_link);
  form.DownloadALComboBox->setCurrentIndex(1);
  emit form.DownloadALComboBox->activated(1);
  EXPECT_EQ(form.ExampleMemo->text(), youtube);
}

TEST(MainWindow, HeightSwitchesBetweenExpandedAndCollapsed) {
  T_mainForm form;
  form.set_window_height(T_mainForm::collapsed_height);
  EXPECT_EQ(form.window_height(), 285);
  // Collapsed, the proxy check box row stays in view and the proxy edits lie below it.
  const int visible = form.Panel1->height();
  EXPECT_GE(visible, form.ProxyALCheckBox->geometry().bottom());
  EXPECT_LE(visible, form.ServerALEdit->y());
  form.set_window_height(T_mainForm::expanded_height);
  EXPECT_GE(form.Panel1->height(), form.PasswordALEdit->geometry().bottom());
}

TEST(MainWindow, EveryControlTellsAScreenReaderWhatItIs) {
  T_mainForm form;
  // The window itself is a window, which a screen reader names as the focus enters it.
  EXPECT_EQ(QAccessible::queryAccessibleInterface(&form)->role(), QAccessible::Window);
  // Every control of the form, and the folder edit's own line and button.
  QList<QWidget*> controls;
  for (QWidget* control : form.findChildren<QWidget*>())
    if (!control->objectName().isEmpty() && !control->objectName().startsWith("qt_") &&
        control != form.Panel1 && control->metaObject() != &QFrame::staticMetaObject)
      controls << control;
  controls << form.SaveAdvDirectoryEdit->edit() << form.SaveAdvDirectoryEdit->button();
  ASSERT_GE(controls.size(), 30);
  for (QWidget* control : controls) {
    QAccessibleInterface* accessible = QAccessible::queryAccessibleInterface(control);
    ASSERT_NE(accessible, nullptr) << control->objectName().toStdString();
    EXPECT_FALSE(accessible->text(QAccessible::Name).trimmed().isEmpty())
        << control->objectName().toStdString();
    // What takes input says what it is for.
    if (control->focusPolicy() != Qt::NoFocus || qobject_cast<QAbstractButton*>(control) ||
        qobject_cast<TLinkLabel*>(control)) {
      EXPECT_FALSE(accessible->text(QAccessible::Description).isEmpty())
          << control->objectName().toStdString();
    }
  }
  const std::pair<QWidget*, const char*> names[] = {
      {form.LinkAdvEdit, "Link"},
      {form.StartAdvToolButton, "Start"},
      {form.SaveAdvDirectoryEdit->edit(), "Save to folder"},
      {form.ServerALEdit, "Proxy server"},
      {form.PasswordALEdit, "Proxy password"},
      {form.StopButton, "Stop"}};
  for (const auto& [control, name] : names)
    EXPECT_EQ(QAccessible::queryAccessibleInterface(control)->text(QAccessible::Name), name);
  // On Linux a list's name is its entry; the label beside it says what it is for.
  const std::pair<QWidget*, QLabel*> labelled[] = {{form.AviALComboBox, form.SaveAsHTMLabel},
                                                   {form.DownloadALComboBox, form.DownloadHTMLabel},
                                                   {form.LinkAdvEdit, form.LinkHTMLabel},
                                                   {form.SaveAdvDirectoryEdit, form.SaveToHTMLabel},
                                                   {form.PortALEdit, form.PortALStaticText}};
  for (const auto& [control, label] : labelled) {
    QStringList labels;
    for (const auto& [other, relation] :
         QAccessible::queryAccessibleInterface(control)->relations(QAccessible::Label))
      labels << other->text(QAccessible::Name);
    EXPECT_EQ(labels, QStringList{label->accessibleName()}) << control->objectName().toStdString();
  }
}

TEST(MainWindow, TheGaugeAndThePanelsTellAScreenReaderWhatTheyShow) {
  T_mainForm form;
  form.apply_language(10000);
  // The events that tell a screen reader of each change reach it through the platform's bridge
  // only: the accessibility test reads them over AT-SPI.
  QAccessibleInterface* gauge = QAccessible::queryAccessibleInterface(form.Gauge);
  EXPECT_EQ(gauge->role(), QAccessible::ProgressBar);
  ASSERT_NE(gauge->valueInterface(), nullptr);
  EXPECT_EQ(gauge->valueInterface()->minimumValue(), 0);
  EXPECT_EQ(gauge->valueInterface()->maximumValue(), 100);
  EXPECT_EQ(gauge->valueInterface()->currentValue(), 0);

  form.show_progress(23, "  272 Kb of 963 Kb");
  EXPECT_EQ(gauge->valueInterface()->currentValue(), 23);
  EXPECT_EQ(gauge->text(QAccessible::Value), "23%");
  QAccessibleInterface* size = QAccessible::queryAccessibleInterface(form.SizeLabel);
  EXPECT_EQ(size->text(QAccessible::Name), "272 Kb of 963 Kb");
  form.show_note("Retry in 4 s (try 2 of 10)");
  EXPECT_EQ(size->text(QAccessible::Name), "Retry in 4 s (try 2 of 10)");
  // A range end other than 100 still reads as the percentage shown.
  form.set_progress_maximum(200);
  EXPECT_EQ(gauge->valueInterface()->currentValue(), 11);

  EXPECT_EQ(QAccessible::queryAccessibleInterface(form.VersionLabel)->text(QAccessible::Name),
            "Version: 3.1.4.0");
  for (TLinkLabel* link : {form.SiteLabel, form.Label1, form.Label2, form.OpenLabel}) {
    QAccessibleInterface* accessible = QAccessible::queryAccessibleInterface(link);
    EXPECT_EQ(accessible->role(), QAccessible::Link);
    EXPECT_TRUE(accessible->state().focusable);
    EXPECT_TRUE(accessible->actionInterface()->actionNames().contains(
        QAccessibleActionInterface::pressAction()));
  }
}

// How a job ended is said once to a screen reader, as a notification that appears, or, for a
// failure, by its error box alone; and shown and kept in the status bar until the next job
// starts: the gauge says it in place of its percentage, beside the sizes of this job only.
TEST(MainWindow, TheEndOfEveryJobIsSaidOnceAndKeptInTheStatusBar) {
  struct TCase {
    const char* stall;  // the address prefix the site never answers; none when empty
    bool stream_missing;
    bool stop;
    const char* said;
    const char* sizes;  // the size panel's text after the job
  };
  const TCase cases[] = {
      {"", false, false, "Saved Clip live.flv.", "  20 Kb of 20 Kb"},
      {"http://www.youtube.com/watch", false, true, "Stopped; nothing was saved", ""},
      // The error answer's own body is what the transfer saw arrive.
      {"", true, false, "Failed: ", "  4 b of 4 b"},
  };
  test::TTempFolder folder;
  test::TBoxAnswerer boxes;
  T_mainForm form;
  form.show();
  QApplication::processEvents();
  QAccessibleInterface* bar = QAccessible::queryAccessibleInterface(form.MainStatusBar);
  for (const TCase& c : cases) {
    test::TFakeSiteOptions options;
    options.video = std::string(20000, 'v');
    options.stall_prefix = c.stall;
    options.stream_missing = c.stream_missing;
    test::TFakeSite site(options);
    test::fill_in(form, site, folder.str(), "http://www.youtube.com/watch?v=sKx4Ve2xq7E");
    form.AviALComboBox->setCurrentIndex(2);
    const qsizetype before = form.MainStatusBar->findChildren<TAnnouncement*>().size();
    const QString before_text = form.Gauge->caption();
    // Stop once the request that never gets an answer has reached the site; what the gauge
    // said then is what the job shows while it runs.
    QString said_during_the_job = "not read";
    QTimer poll;
    QObject::connect(&poll, &QTimer::timeout, [&] {
      if (site.requests_to(c.stall).empty()) return;
      said_during_the_job = form.Gauge->shown_text();
      form.StopButton->click();
    });
    if (c.stop) poll.start(5);
    form.StartAdvToolButton->click();
    poll.stop();
    const QString outcome = form.MainStatusBar->outcome();
    EXPECT_TRUE(outcome.startsWith(c.said)) << outcome.toStdString();
    const QList<TAnnouncement*> said = form.MainStatusBar->findChildren<TAnnouncement*>();
    const bool boxed = outcome.startsWith("Failed");
    ASSERT_EQ(said.size(), before + (boxed ? 0 : 1)) << c.said;
    if (!boxed) {
      EXPECT_EQ(said.back()->text(), outcome);
      EXPECT_EQ(QAccessible::queryAccessibleInterface(said.back())->role(),
                QAccessible::Notification);
    }
    EXPECT_TRUE(bar->text(QAccessible::Name).endsWith(", " + outcome))
        << bar->text(QAccessible::Name).toStdString();
    // On the screen: the gauge says it, cut short only where it is wider than the gauge.
    EXPECT_EQ(form.Gauge->caption(), outcome);
    const QString shown = form.Gauge->shown_text();
    EXPECT_TRUE(shown == outcome ||
                (shown.endsWith(QChar(0x2026)) && outcome.startsWith(shown.chopped(1))))
        << shown.toStdString();
    EXPECT_EQ(form.SizeLabel->text(), c.sizes) << c.said;
    // The last job's outcome left as this one started.
    if (c.stop) {
      EXPECT_FALSE(before_text.isEmpty());
      EXPECT_EQ(said_during_the_job, "0%");
    }
    std::filesystem::remove(folder / "Clip live.flv");
  }
  EXPECT_EQ(form.Gauge->shown_text(), "Failed: HTTP/1.1 404 Not Found.");
  EXPECT_EQ(boxes.shown().size(), 1u);  // the failure's error box
}

// A No to the overwrite question saves nothing, and the status bar says so in words, without a
// percentage or the sizes of the job before.
TEST(MainWindow, AfterNoTheStatusBarSaysNothingWasSaved) {
  test::TTempFolder folder;
  test::TBoxAnswerer boxes;
  test::TFakeSiteOptions options;
  options.video = std::string(20000, 'v');
  test::TFakeSite site(options);
  T_mainForm form;
  form.apply_language(10000);
  test::fill_in(form, site, folder.str(), "http://www.youtube.com/watch?v=sKx4Ve2xq7E");
  form.AviALComboBox->setCurrentIndex(2);
  form.StartAdvToolButton->click();
  ASSERT_EQ(form.MainStatusBar->outcome(), "Saved Clip live.flv.");
  ASSERT_EQ(form.SizeLabel->text(), "  20 Kb of 20 Kb");
  boxes.queue(QMessageBox::No);
  form.StartAdvToolButton->click();
  ASSERT_EQ(boxes.shown().size(), 1u);
  EXPECT_EQ(form.MainStatusBar->outcome(), "Nothing was saved.");
  EXPECT_EQ(form.Gauge->shown_text(), "Nothing was saved.");
  EXPECT_EQ(form.SizeLabel->text(), "");
  EXPECT_EQ(QAccessible::queryAccessibleInterface(form.MainStatusBar)->text(QAccessible::Name),
            "Version: 3.1.4.0, 0%, Nothing was saved.");
}

// The status bar is a status bar to a screen reader, and its text is all it shows.
TEST(MainWindow, TheStatusBarReadsAsAStatusBarWithAllItShows) {
  T_mainForm form;
  form.apply_language(10000);
  QAccessibleInterface* bar = QAccessible::queryAccessibleInterface(form.MainStatusBar);
  EXPECT_EQ(bar->role(), QAccessible::StatusBar);
  EXPECT_EQ(bar->text(QAccessible::Name), "Version: 3.1.4.0, 0%");
  form.show_progress(46, "  2.16 Mb of 4.72 Mb");
  EXPECT_EQ(bar->text(QAccessible::Name), "Version: 3.1.4.0, 46%, 2.16 Mb of 4.72 Mb");
  form.show_note("Retry in 4 s (try 3 of 10)");
  EXPECT_EQ(bar->text(QAccessible::Name), "Version: 3.1.4.0, 46%, Retry in 4 s (try 3 of 10)");
  form.MainStatusBar->tell_outcome("Saved the first 2.16 Mb of 4.72 Mb as Clip.avi.");
  EXPECT_EQ(bar->text(QAccessible::Name),
            "Version: 3.1.4.0, 46%, Retry in 4 s (try 3 of 10), Saved the first 2.16 Mb of "
            "4.72 Mb as Clip.avi.");
  form.MainStatusBar->clear_announcement();
  EXPECT_EQ(bar->text(QAccessible::Name), "Version: 3.1.4.0, 46%, Retry in 4 s (try 3 of 10)");
}

// While bytes arrive the gauge shows the speed at its left end and the time left at its right
// end, beside the percentage; a screen reader reads them in the bar's text.
TEST(MainWindow, TheGaugeShowsTheSpeedAndTheTimeLeftBesideThePercentage) {
  T_mainForm form;
  form.apply_language(10000);
  form.show();
  QApplication::processEvents();
  form.show_progress(46, "  2.16 Mb of 4.72 Mb");
  const QImage plain = form.Gauge->grab().toImage();
  form.show_figures({1210000, std::chrono::seconds(125)});
  EXPECT_EQ(form.Gauge->rate_text(), "1.21 Mb/s");
  EXPECT_EQ(form.Gauge->left_text(), "2 min 5 s left");
  EXPECT_EQ(form.Gauge->shown_text(), "46%");
  QAccessibleInterface* bar = QAccessible::queryAccessibleInterface(form.MainStatusBar);
  EXPECT_EQ(bar->text(QAccessible::Name),
            "Version: 3.1.4.0, 46%, 2.16 Mb of 4.72 Mb, 1.21 Mb/s, 2 min 5 s left");
  // They are painted at the ends, and the middle keeps the percentage.
  const QImage figures = form.Gauge->grab().toImage();
  const int third = plain.width() / 3;
  EXPECT_NE(plain.copy(0, 0, third, plain.height()), figures.copy(0, 0, third, plain.height()));
  EXPECT_EQ(plain.copy(third, 0, third, plain.height()),
            figures.copy(third, 0, third, plain.height()));
  EXPECT_NE(plain.copy(2 * third, 0, third, plain.height()),
            figures.copy(2 * third, 0, third, plain.height()));

  // The widest figures leave the percentage room in the middle.
  const QFontMetrics metrics(form.Gauge->font());
  const int rate = metrics.horizontalAdvance(QString::fromStdString(rate_text(999990000)));
  const int left =
      metrics.horizontalAdvance(QString::fromStdString(time_left_text(std::chrono::hours(99))));
  const int percent = metrics.horizontalAdvance("100%");
  EXPECT_LT(2 * std::max(rate, left) + percent + 2 * 8, form.Gauge->width());

  // Without an announced size there is a speed but no time left.
  form.show_figures({800, std::nullopt});
  EXPECT_EQ(form.Gauge->rate_text(), "800 b/s");
  EXPECT_EQ(form.Gauge->left_text(), "");
  // A wait between tries makes them out of date: they go as its note comes.
  form.show_note("Retry in 4 s (try 2 of 10)");
  EXPECT_EQ(form.Gauge->rate_text(), "");
  EXPECT_EQ(bar->text(QAccessible::Name), "Version: 3.1.4.0, 46%, Retry in 4 s (try 2 of 10)");
}

// During a job the window's title starts with the percentage, so that a minimised window still
// tells how far it is; idle, it is the caption again.
TEST(MainWindow, TheTitleCarriesThePercentageWhileAJobRuns) {
  test::TTempFolder folder;
  test::TBoxAnswerer boxes;
  test::TFakeSiteOptions options;
  options.video = std::string(200000, 'v');
  options.entity_tag = false;  // one connection
  options.gate = std::make_shared<test::TGate>();
  options.gate_at = 100000;
  test::TFakeSite site(options);
  T_mainForm form;
  form.apply_language(10000);
  ASSERT_EQ(form.windowTitle(), "clipwell light");
  test::fill_in(form, site, folder.str(), "http://www.youtube.com/watch?v=sKx4Ve2xq7E");
  form.AviALComboBox->setCurrentIndex(2);
  // Read once the transfer holds at the gate with a percentage shown.
  QStringList during;
  QTimer poll;
  QObject::connect(&poll, &QTimer::timeout, [&] {
    if (!options.gate->reached() || form.Gauge->percent() == 0) return;
    poll.stop();
    during << form.windowTitle() << QString::number(form.Gauge->percent()) + "% - clipwell light";
    options.gate->open();
  });
  poll.start(5);
  form.StartAdvToolButton->click();
  EXPECT_TRUE(boxes.shown().empty());
  ASSERT_EQ(during.size(), 2);
  EXPECT_EQ(during[0], during[1]);
  EXPECT_EQ(form.windowTitle(), "clipwell light");
}

// A list reads as its current entry: its text, which a screen reader takes for its value.
TEST(MainWindow, AListsTextIsItsCurrentEntry) {
  T_mainForm form;
  for (QComboBox* list : {form.AviALComboBox, form.DownloadALComboBox}) {
    QAccessibleInterface* accessible = QAccessible::queryAccessibleInterface(list);
    EXPECT_EQ(accessible->role(), QAccessible::ComboBox);
    ASSERT_NE(accessible->textInterface(), nullptr);
    for (int index = 0; index < list->count(); ++index) {
      list->setCurrentIndex(index);
      QAccessibleTextInterface* text = accessible->textInterface();
      EXPECT_EQ(text->text(0, text->characterCount()), list->itemText(index));
      EXPECT_EQ(accessible->text(QAccessible::Name), list->itemText(index));
    }
    EXPECT_EQ(accessible->childCount(), 1);  // the list that drops down
    EXPECT_TRUE(accessible->state().expandable);
  }
}

// A dropped link replaces the link field's whole text, wherever on the window it lands, and
// nothing starts until Start.
TEST(MainWindow, ALinkDroppedAnywhereReplacesTheLinkAndStartsNothing) {
  T_mainForm form;
  form.ProxyALCheckBox->setChecked(true);
  form.ProxyALCheckBoxClick();  // the proxy fields enabled, so that they could take a drop
  const QString old_link = "http://www.youtube.com/watch?v=OLDOLD";
  const QString link = "http://www.youtube.com/watch?v=sKx4Ve2xq7E";
  // Sends a drag over target and the drop onto it; true when the drop was taken.
  const auto drop_onto = [](QWidget* target, const QMimeData& data) {
    const QPoint middle = target->rect().center();
    QDragEnterEvent enter(middle, Qt::CopyAction | Qt::MoveAction, &data, Qt::LeftButton,
                          Qt::NoModifier);
    QApplication::sendEvent(target, &enter);
    const bool entered = enter.isAccepted();
    QDropEvent drop(middle, Qt::CopyAction | Qt::MoveAction, &data, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(target, &drop);
    EXPECT_EQ(entered, drop.isAccepted()) << target->objectName().toStdString();
    return drop.isAccepted();
  };
  QMimeData uri_list;
  uri_list.setUrls({QUrl(link)});
  QMimeData plain;
  plain.setText("  " + link + "\nanother line\n");
  const std::pair<QWidget*, const QMimeData*> drops[] = {
      {&form, &uri_list},
      {form.LinkAdvEdit, &uri_list},
      {form.LinkAdvEdit, &plain},
      {form.Panel1, &plain},
      {form.Label1, &uri_list},
      {form.ServerALEdit, &plain},
      {form.ExampleMemo, &uri_list},
      {form.SaveAdvDirectoryEdit->edit(), &plain},
  };
  for (const auto& [target, data] : drops) {
    const std::string where = target->objectName().toStdString();
    form.LinkAdvEdit->setText(old_link);
    form.LinkAdvEdit->setCursorPosition(20);  // where a plain line edit would splice it in
    const QString server = form.ServerALEdit->text();
    EXPECT_TRUE(drop_onto(target, *data)) << where;
    EXPECT_EQ(form.LinkAdvEdit->text(), link) << where;
    EXPECT_EQ(form.ServerALEdit->text(), server) << where;
    EXPECT_EQ(form.running_job(), nullptr) << where;
    EXPECT_FALSE(form.StopButton->isEnabled()) << where;
    // Undo brings the old link back.
    form.LinkAdvEdit->undo();
    EXPECT_EQ(form.LinkAdvEdit->text(), old_link) << where;
  }

  // A drop that carries no link does nothing: files from a file manager, an empty text, a
  // picture.
  QMimeData files;
  files.setUrls({QUrl::fromLocalFile("/tmp/Clip live.avi")});
  QMimeData blank;
  blank.setText("  \n");
  QMimeData picture;
  picture.setData("image/png", "not text");
  for (const QMimeData* data : {&files, &blank, &picture}) {
    EXPECT_FALSE(drop_onto(&form, *data));
    EXPECT_FALSE(drop_onto(form.LinkAdvEdit, *data));
    EXPECT_EQ(form.LinkAdvEdit->text(), old_link);
  }
  // While a job runs the link is the job's: a drop leaves it.
  form.disable_all();
  EXPECT_FALSE(drop_onto(&form, uri_list));
  EXPECT_EQ(form.LinkAdvEdit->text(), old_link);
  form.enable_all();
}

TEST(MainWindow, ALinkOnTheCommandLineFillsTheLinkAndStartsNothing) {
  const std::pair<QStringList, QString> cases[] = {
      {{"clipwell"}, ""},
      {{"clipwell", "http://www.youtube.com/watch?v=sKx4Ve2xq7E"},
       "http://www.youtube.com/watch?v=sKx4Ve2xq7E"},
      {{"clipwell", "--", "-not an option"}, "-not an option"}};
  for (const auto& [arguments, link] : cases) {
    test::TBoxAnswerer boxes;
    T_mainForm form;
    apply_command_line(form, arguments);
    QApplication::processEvents();
    EXPECT_EQ(form.LinkAdvEdit->text(), link);
    EXPECT_TRUE(form.StartAdvToolButton->isEnabled());
    EXPECT_FALSE(form.StopButton->isEnabled());
    EXPECT_TRUE(boxes.shown().empty());
  }
}

TEST(ErrorBox, AppendsAFullStopAfterCharactersAboveIt) {
  const std::pair<const char*, const char*> cases[] = {{"Not Connected", "Not Connected."},
                                                       {"Closed.", "Closed."},
                                                       {"Error 404", "Error 404."},
                                                       {"Value (x)", "Value (x)"},
                                                       {"Really!", "Really!"},
                                                       {"path/", "path/."},
                                                       {"", ""},
                                                       {"a,", "a,"},
                                                       {"end-", "end-"}};
  for (const auto& [message, shown] : cases) EXPECT_EQ(error_box_text(message), shown) << message;
}

TEST(ErrorBox, GuardShowsTheFailureAndTheLoopGoesOn) {
  test::TBoxAnswerer answerer;
  bool after = false;
  guard([] { throw TFailure("Socket Error # 111\nConnection refused"); });
  guard([&] { after = true; });
  ASSERT_EQ(answerer.shown().size(), 1u);
  const test::TShownBox& box = answerer.shown()[0];
  EXPECT_EQ(box.title, application_title);
  EXPECT_EQ(box.text, "Socket Error # 111\nConnection refused.");
  EXPECT_EQ(box.icon, QMessageBox::Critical);
  EXPECT_EQ(box.buttons, QMessageBox::Ok);
  EXPECT_TRUE(after);
}

// The command line is read whole before the window system is asked for: Qt's own options pass,
// anything else unknown is a usage error that needs no display.
TEST(CommandLine, QtsOwnOptionsPassAndOthersAreRefusedBeforeTheWindow) {
  using TAction = TCommandLine::TAction;
  struct TCase {
    QStringList arguments;
    TAction action;
    QString link;
  };
  const TCase cases[] = {
      {{"clipwell", "-platform", "offscreen", "http://x.example/watch?v=1"},
       TAction::open_window,
       "http://x.example/watch?v=1"},
      {{"clipwell", "-style", "fusion", "-reverse"}, TAction::open_window, ""},
      {{"clipwell", "--", "-dashed"}, TAction::open_window, "-dashed"},
      {{"clipwell", "-v"}, TAction::show_version, ""},
      {{"clipwell", "--bogus"}, TAction::refuse, ""},
      {{"clipwell", "-platform"}, TAction::refuse, ""},
  };
  for (const TCase& c : cases) {
    const TCommandLine line = read_command_line(c.arguments);
    EXPECT_EQ(line.action, c.action) << c.arguments.join(' ').toStdString();
    EXPECT_EQ(line.link, c.link) << c.arguments.join(' ').toStdString();
  }
  EXPECT_EQ(answer_command_line(read_command_line({"clipwell", "--bogus"})), 2);
}

// --version names the yt-dlp that a job would ask: the setting's program, or the one on PATH.
TEST(CommandLine, TheVersionNamesTheYtdlpAJobWouldAsk) {
  const auto second_line = [] {
    const QStringList lines = read_command_line({"clipwell", "--version"}).text.split('\n');
    EXPECT_EQ(lines.size(), 3) << lines.join('|').toStdString();  // two lines, each ended
    EXPECT_TRUE(lines.value(0).startsWith("clipwell ")) << lines.value(0).toStdString();
    return lines.value(1).toStdString();
  };
  const std::string on_path = find_ytdlp("");
  if (on_path.empty()) {
    EXPECT_EQ(second_line(),
              "yt-dlp: not found on PATH; sites other than YouTube and Google Video need it");
  } else {
    const std::string version = ytdlp_version(on_path);
    ASSERT_TRUE(ytdlp_release_date(version)) << version;
    EXPECT_EQ(second_line(), "yt-dlp: " + on_path + " " + version);
  }
  reg_write_string(settings_key, ytdlp_program_value, "/nonexistent/yt-dlp");
  EXPECT_EQ(second_line(),
            "yt-dlp: not found at /nonexistent/yt-dlp; sites other than YouTube "
            "and Google Video need it");
  if (!on_path.empty()) {
    // The setting may name it by its name alone, looked up on PATH.
    reg_write_string(settings_key, ytdlp_program_value, "yt-dlp");
    EXPECT_EQ(second_line(), "yt-dlp: " + on_path + " " + ytdlp_version(on_path));
  }
  reg_delete_value(settings_key, ytdlp_program_value);
}

}  // namespace
}  // namespace clipwell
