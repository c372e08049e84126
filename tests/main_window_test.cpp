#include "app/main_unit.h"

#include <gtest/gtest.h>

#include <QAccessible>
#include <QSizeGrip>

#include "app/command_line.h"
#include "app/error_box.h"
#include "dialogs.h"
#include "download/progress.h"
#include "resolve/endpoints.h"

namespace clipwell {
namespace {

struct TControl {
  const char* name;
  const char* kind;
  QRect geometry;
  QString text;
};

QString text_of(QWidget* control) {
  if (auto* label = qobject_cast<QLabel*>(control)) return label->text();
  if (auto* edit = qobject_cast<QLineEdit*>(control)) return edit->text();
  if (auto* button = qobject_cast<QAbstractButton*>(control)) return button->text();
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
      {"AviALComboBox", "QComboBox", {57, 116, 145, 21}, "AVI|MPEG|FLV|WMV"},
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
  EXPECT_EQ(form.ProxyALCheckBox->text(), "Use HTTP proxy");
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
  EXPECT_EQ(form.StartAdvToolButton->focusPolicy(), Qt::NoFocus);
}

TEST(MainWindow, FocusStartsInTheLinkAndFollowsTheTabOrder) {
  T_mainForm form;
  form.show();
  form.activateWindow();
  QApplication::processEvents();
  EXPECT_EQ(QApplication::focusWidget(), form.LinkAdvEdit);

  QStringList order;
  QWidget* at = form.LinkAdvEdit;
  do {
    if ((at->focusPolicy() & Qt::TabFocus) && at->isEnabled() && at->isVisible()) {
      QWidget* owner =
          at->parentWidget() == form.SaveAdvDirectoryEdit ? form.SaveAdvDirectoryEdit : at;
      if (order.isEmpty() || order.back() != owner->objectName()) order << owner->objectName();
    }
    at = at->nextInFocusChain();
  } while (at != form.LinkAdvEdit);
  // The proxy edits are disabled at start, so Tab passes them by.
  EXPECT_EQ(order, QStringList({"LinkAdvEdit", "AviALComboBox", "ProxyALCheckBox",
                                "DownloadALComboBox", "SaveAdvDirectoryEdit"}));
  form.enable_all();
  order.clear();
  at = form.LinkAdvEdit;
  do {
    if ((at->focusPolicy() & Qt::TabFocus) && at->isEnabled() && at->isVisible() &&
        at->parentWidget() != form.SaveAdvDirectoryEdit)
      order << at->objectName();
    at = at->nextInFocusChain();
  } while (at != form.LinkAdvEdit);
  EXPECT_EQ(order, QStringList({"LinkAdvEdit", "AviALComboBox", "ProxyALCheckBox", "ServerALEdit",
                                "PortALEdit", "UsernameALEdit", "PasswordALEdit",
                                "DownloadALComboBox", "SaveAdvDirectoryEdit"}));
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

}  // namespace
}  // namespace clipwell
