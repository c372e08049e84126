// The window stays readable: every caption fits its control in the face actually used, at each
// scale factor and with or without Wine's fonts, and a dark desktop palette keeps every text
// legible.
#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QFontInfo>
#include <QFontMetricsF>
#include <QIcon>
#include <QImage>
#include <QMessageBox>
#include <QPixmap>
#include <QProcess>
#include <QStyle>
#include <QStyleFactory>
#include <QTextDocument>
#include <cmath>
#include <map>
#include <memory>

#include "app/main_unit.h"
#include "app/status_bar.h"
#include "app/widgets.h"
#include "dark_palette.h"
#include "resolve/endpoints.h"

namespace clipwell {
namespace {

// The faces a run of this suite is meant to see: "wine" registers Debian's Wine fonts as the
// program does, "none" keeps them away so that the stand-ins are used.
QByteArray font_set() {
  const QByteArray set = qgetenv("CLIPWELL_TEST_FONTS");
  return set.isEmpty() ? QByteArray("wine") : set;
}

// The width that a caption's ink and advance need, in the control's own font.
double caption_width(const QFont& font, const QString& text) {
  const QFontMetricsF metrics(font);
  return std::max(metrics.horizontalAdvance(text), metrics.boundingRect(text).right());
}

double rich_width(const QFont& font, const QString& html) {
  QTextDocument document;
  document.setDefaultFont(font);
  document.setDocumentMargin(0);
  document.setHtml(html);
  return document.idealWidth();
}

// Every text control on the panel, the folder edit's line included.
QList<QWidget*> text_controls(T_mainForm& form) {
  QList<QWidget*> controls;
  for (QWidget* control : form.Panel1->findChildren<QWidget*>())
    if (qobject_cast<QLabel*>(control) || qobject_cast<QLineEdit*>(control) ||
        qobject_cast<QAbstractButton*>(control) || qobject_cast<QComboBox*>(control))
      controls << control;
  return controls;
}

TEST(WindowText, FitsEveryControlHere) {
  if (font_set() == "none") add_window_fonts(QString());
  T_mainForm form;
  form.ProxyALCheckBox->setChecked(true);
  form.ProxyALCheckBoxClick();
  form.show();
  QApplication::processEvents();
  const double scale =
      qEnvironmentVariableIsSet("QT_SCALE_FACTOR") ? qgetenv("QT_SCALE_FACTOR").toDouble() : 1.0;
  EXPECT_DOUBLE_EQ(form.devicePixelRatioF(), scale);
  // The face in use is the one this run is about: Tahoma from Wine, or its first stand-in.
  const QString expected_face = font_set() == "none" ? "Liberation Sans" : "Tahoma";
  for (QWidget* control : QList<QWidget*>{form.NoteHTMLabel, form.ExampleMemo, form.ProxyALCheckBox,
                                          form.ServerALStaticText})
    EXPECT_EQ(QFontInfo(control->font()).family(), expected_face)
        << control->objectName().toStdString();

  int checked = 0;
  for (QWidget* control : text_controls(form)) {
    const std::string name = control->objectName().toStdString();
    const QFont font = control->font();
    const QFontMetricsF metrics(font);
    SCOPED_TRACE(name + " in " + QFontInfo(font).family().toStdString());
    if (auto* label = qobject_cast<QLabel*>(control)) {
      if (label->text().isEmpty()) continue;  // the logo
      const QString caption = visible_caption(label->text());
      const double width = label->textFormat() == Qt::RichText ? rich_width(font, caption)
                                                               : caption_width(font, caption);
      EXPECT_LE(width, label->contentsRect().width());
      EXPECT_LE(metrics.height(), label->contentsRect().height());
    } else if (auto* edit = qobject_cast<QLineEdit*>(control)) {
      // The example line shows its whole text; the other edits show at least one whole line.
      if (edit == form.ExampleMemo) {
        for (const std::string& link : {youtube_example_link, google_video_example_link})
          EXPECT_LE(caption_width(font, QString::fromStdString(link)), edit->contentsRect().width())
              << link;
      }
      EXPECT_LE(metrics.height(), edit->contentsRect().height());
    } else if (auto* button = qobject_cast<QAbstractButton*>(control)) {
      if (button->text().isEmpty()) continue;  // the folder button's glyph
      EXPECT_LE(button->sizeHint().width(), button->width());
      EXPECT_LE(caption_width(font, visible_caption(button->text())),
                button->contentsRect().width());
      EXPECT_LE(metrics.height(), button->contentsRect().height());
    } else if (auto* list = qobject_cast<QComboBox*>(control)) {
      for (int i = 0; i < list->count(); ++i) {
        EXPECT_LE(caption_width(font, list->itemText(i)) +
                      list->style()->pixelMetric(QStyle::PM_MenuButtonIndicator, nullptr, list),
                  list->width())
            << list->itemText(i).toStdString();
      }
      EXPECT_LE(metrics.height(), list->height());
    }
    ++checked;
  }
  EXPECT_GE(checked, 24);

  // Controls that size themselves to their captions stay on the panel and clear of the others
  // (the table itself lets the example caption reach into the link edit's row).
  const QList<QWidget*> controls = text_controls(form);
  for (QWidget* one : controls) {
    const bool sized = qobject_cast<TLinkLabel*>(one) || one == form.ProxyALCheckBox ||
                       one->objectName().endsWith("StaticText");
    if (!sized) continue;
    EXPECT_LE(one->geometry().right(), form.Panel1->width()) << one->objectName().toStdString();
    for (QWidget* other : controls) {
      if (other == one || other->parentWidget() != form.Panel1) continue;
      EXPECT_FALSE(one->geometry().intersects(other->geometry()))
          << one->objectName().toStdString() << " overlaps " << other->objectName().toStdString();
    }
  }
}

// The pictures in the detail the screen has: drawn at twice the size for a scale of 2.
TEST(WindowPictures, ComeInTheScreensDetail) {
  T_mainForm form;
  form.show();
  QApplication::processEvents();
  const double scale = form.devicePixelRatioF();
  const auto same = [](const QPixmap& shown, const char* file) {
    return shown.toImage().convertToFormat(QImage::Format_ARGB32) ==
           QImage(file).convertToFormat(QImage::Format_ARGB32);
  };
  const QPixmap logo = form.LogoImage->pixmap();
  EXPECT_DOUBLE_EQ(logo.devicePixelRatio(), scale);
  EXPECT_EQ(logo.deviceIndependentSize().toSize(), QSize(205, 50));
  const QPixmap stop = form.StopButton->icon().pixmap(QSize(16, 16), scale, QIcon::Disabled);
  const QPixmap folder = form.SaveAdvDirectoryEdit->button()->icon().pixmap(QSize(13, 12), scale);
  if (scale == 1) {
    EXPECT_TRUE(same(logo, ":/logo.png"));
    EXPECT_TRUE(same(stop, ":/stop_disabled.png"));
    EXPECT_TRUE(same(folder, ":/folder.png"));
  }
  if (scale == 2) {
    EXPECT_TRUE(same(logo, ":/logo@2x.png"));
    EXPECT_TRUE(same(stop, ":/stop_disabled@2x.png"));
    EXPECT_TRUE(same(folder, ":/folder@2x.png"));
  }
  // The window's icon, for the task bar and the window list, in the sizes desktops ask for.
  ASSERT_FALSE(form.windowIcon().isNull());
  for (const int size : {16, 32, 48, 256})
    EXPECT_EQ(form.windowIcon().pixmap(QSize(size, size), 1.0).size(), QSize(size, size)) << size;
}

// The checks above in a fresh process for each scale factor and font set.
TEST(WindowText, FitsAtEveryScaleWithAndWithoutWineFonts) {
  for (const char* fonts : {"wine", "none"}) {
    for (const char* scale : {"1", "1.25", "1.5", "2"}) {
      QProcess child;
      QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
      environment.insert("CLIPWELL_TEST_FONTS", fonts);
      environment.insert("QT_SCALE_FACTOR", scale);
      environment.insert("QT_QPA_PLATFORM", "offscreen");
      child.setProcessEnvironment(environment);
      child.setProcessChannelMode(QProcess::MergedChannels);
      child.start(QCoreApplication::applicationFilePath(),
                  {"--gtest_filter=WindowText.FitsEveryControlHere:WindowPictures.*"});
      ASSERT_TRUE(child.waitForFinished(60000));
      const QByteArray output = child.readAll();
      EXPECT_EQ(child.exitCode(), 0) << fonts << " fonts at " << scale << "x:\n"
                                     << output.toStdString();
      EXPECT_TRUE(output.contains("[  PASSED  ] 2 tests")) << output.toStdString();
    }
  }
}

// WCAG's contrast ratio of two colours.
double contrast(const QColor& a, const QColor& b) {
  const auto luminance = [](const QColor& c) {
    const auto channel = [](double v) {
      return v <= 0.03928 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4);
    };
    return 0.2126 * channel(c.redF()) + 0.7152 * channel(c.greenF()) + 0.0722 * channel(c.blueF());
  };
  const double la = luminance(a), lb = luminance(b);
  return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
}

// Each text control's text and background colours, by name, with the application palette given.
std::map<std::string, double> contrasts_under(const QPalette& palette) {
  const QPalette before = QApplication::palette();
  QApplication::setPalette(palette);
  std::map<std::string, double> ratios;
  {
    T_mainForm form;
    form.show();
    QApplication::processEvents();
    for (QWidget* control : text_controls(form)) {
      control->ensurePolished();
      const QPalette& own = control->palette();
      // Labels and check boxes draw their text in the window-text colour straight onto their
      // parent's background; the others fill their own.
      const bool on_parent = qobject_cast<QLabel*>(control) || qobject_cast<QCheckBox*>(control);
      const auto text = on_parent ? QPalette::WindowText : control->foregroundRole();
      const auto background = on_parent ? QPalette::Window : control->backgroundRole();
      ratios[control->objectName().toStdString() + "/" + control->metaObject()->className()] =
          contrast(own.color(QPalette::Active, text), own.color(QPalette::Active, background));
    }
  }
  QApplication::setPalette(before);
  return ratios;
}

TEST(WindowColours, EveryTextStaysLegibleUnderADarkPalette) {
  const auto light = contrasts_under(QApplication::style()->standardPalette());
  const auto dark = contrasts_under(test::dark_palette());
  ASSERT_EQ(light.size(), dark.size());
  ASSERT_GE(dark.size(), 24u);
  for (const auto& [control, ratio] : dark) {
    // Normal text needs 4.5:1; a colour pair that the window fixes for itself (red on sky blue)
    // needs only to look as it does under a light palette.
    EXPECT_GE(ratio, std::min(4.5, light.at(control))) << control;
  }
}

// How well the focus shows on a control: the pixels around and on it that taking the focus
// changes by at least 3:1 (WCAG 2.1, 1.4.11), as a share of its outline. 1 or more is a ring of
// one pixel at least all round it, or as much drawn otherwise.
double focus_marking(QWidget* window, QWidget* control) {
  const auto shot = [window] {
    QApplication::processEvents();
    return window->grab().toImage().convertToFormat(QImage::Format_RGB32);
  };
  if (QWidget* focused = QApplication::focusWidget()) focused->clearFocus();
  const QImage before = shot();
  control->setFocus(Qt::TabFocusReason);  // as the keyboard moves it
  const QImage after = shot();
  const QRect area = QRect(control->mapTo(window, QPoint(0, 0)), control->size())
                         .adjusted(-5, -5, 5, 5)
                         .intersected(before.rect());
  int changed = 0;
  for (int y = area.top(); y <= area.bottom(); ++y)
    for (int x = area.left(); x <= area.right(); ++x)
      if (contrast(before.pixelColor(x, y), after.pixelColor(x, y)) >= 3) ++changed;
  return changed / (2.0 * (control->width() + control->height()));
}

// Every control that takes the focus shows it with a ring that stands out 3:1 from what is
// there without it, under a light and a dark palette: the window's and a message box's.
TEST(WindowColours, EveryFocusableControlShowsTheFocusAt3To1) {
  const QPalette before = QApplication::palette();
  for (const auto& [name, palette] : {std::pair{"light", QApplication::style()->standardPalette()},
                                      std::pair{"dark", test::dark_palette()}}) {
    QApplication::setPalette(palette);
    {
      T_mainForm form;
      form.enable_all();
      form.show();
      form.activateWindow();
      QApplication::processEvents();
      int controls = 0;
      for (QWidget* control : form.findChildren<QWidget*>()) {
        if (control->window() != &form || !control->isVisible() || !control->isEnabled() ||
            !(control->focusPolicy() & Qt::TabFocus) || control->focusProxy())
          continue;
        ++controls;
        EXPECT_GE(focus_marking(&form, control), 1.0)
            << name << " " << control->objectName().toStdString() << " "
            << control->metaObject()->className();
      }
      EXPECT_GE(controls, 14) << name;
    }
    {
      QMessageBox box(QMessageBox::Information, "Information", "Overwrite it?",
                      QMessageBox::Yes | QMessageBox::No);
      box.show();
      box.activateWindow();
      QApplication::processEvents();
      for (QAbstractButton* button : box.buttons())
        EXPECT_GE(focus_marking(&box, button), 1.0) << name << " " << button->text().toStdString();
    }
  }
  QApplication::setPalette(before);
}

// The gauge's percentage stands out on the button face and on the bar alike.
TEST(WindowColours, TheGaugeTextStaysLegibleUnderADarkPalette) {
  TGauge gauge;
  gauge.setPalette(test::dark_palette());
  gauge.resize(296, 15);
  const auto has_pixels = [&gauge](int position, auto wanted) {
    gauge.set_position(position);
    const QImage image = gauge.grab().toImage();
    for (int y = 0; y < image.height(); ++y)
      for (int x = image.width() / 2 - 15; x < image.width() / 2 + 15; ++x)
        if (wanted(QColor(image.pixel(x, y)).lightnessF())) return true;
    return false;
  };
  // Light figures on the dark face at 0 %, dark figures on the light bar at 100 %.
  EXPECT_TRUE(has_pixels(0, [](double lightness) { return lightness > 0.6; }));
  EXPECT_TRUE(has_pixels(100, [](double lightness) { return lightness < 0.3; }));
}

}  // namespace
}  // namespace clipwell
