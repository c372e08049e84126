#include "app/status_bar.h"

#include <QAccessible>
#include <QLinearGradient>
#include <QPainter>
#include <algorithm>
#include <chrono>
#include <utility>

namespace clipwell {

TGauge::TGauge(QWidget* parent) : QWidget(parent) {}

void TGauge::set_position(int position) {
  if (position == m_position) return;
  m_position = position;
  update();
}

void TGauge::set_maximum(int maximum) {
  if (maximum == m_maximum) return;
  m_maximum = maximum;
  update();
}

int TGauge::percent() const {
  if (m_maximum <= 0) return 0;
  return std::clamp(m_position, 0, m_maximum) * 100 / m_maximum;
}

void TGauge::set_figures(const QString& rate, const QString& left) {
  if (rate == m_rate && left == m_left) return;
  m_rate = rate;
  m_left = left;
  update();
}

void TGauge::set_caption(const QString& caption) {
  if (caption == m_caption) return;
  m_caption = caption;
  update();
}

// Room is left at both ends for the figures, a few pixels in from the frame.
static constexpr int figure_margin = 3;

QString TGauge::shown_text() const {
  const QString percent_text = QString::number(percent()) + "%";
  if (m_caption.isEmpty()) return percent_text;
  return fontMetrics().elidedText(m_caption, Qt::ElideRight, width() - 2 * figure_margin);
}

void TGauge::paintEvent(QPaintEvent*) {
  struct TSegment {
    int from, to;
    QColor strong, light;
  };
  static const TSegment segments[] = {
      {0, 60, QColor(0, 255, 0), QColor(225, 255, 225)},
      {60, 80, QColor(255, 255, 0), QColor(255, 255, 202)},
      {80, 100, QColor(255, 169, 83), QColor(255, 211, 168)},
  };
  QPainter painter(this);
  const QRect area = rect();
  painter.fillRect(area, palette().color(QPalette::Button));
  const int filled = percent();
  for (const TSegment& segment : segments) {
    if (filled <= segment.from) break;
    const int left = area.width() * segment.from / 100;
    const int right = area.width() * std::min(filled, segment.to) / 100;
    QLinearGradient shade(0, area.top(), 0, area.bottom());
    shade.setColorAt(0, segment.light);
    shade.setColorAt(1, segment.strong);
    painter.fillRect(QRect(left, area.top(), right - left, area.height()), shade);
  }
  // Black on the bar's light colours; on the button face, the palette's own text colour, which
  // is black too unless the desktop's palette is dark.
  const QString text = shown_text();
  const QRect inside = area - QMargins(figure_margin, 0, figure_margin, 0);
  const auto draw_texts = [&] {
    painter.drawText(area, Qt::AlignCenter, text);
    // Words in the middle take the whole bar; the figures go with the percentage only.
    if (!m_caption.isEmpty()) return;
    painter.drawText(inside, Qt::AlignLeft | Qt::AlignVCenter, m_rate);
    painter.drawText(inside, Qt::AlignRight | Qt::AlignVCenter, m_left);
  };
  const int edge = area.width() * std::clamp(filled, 0, 100) / 100;
  painter.setClipRect(QRect(area.left(), area.top(), edge, area.height()));
  painter.setPen(Qt::black);
  draw_texts();
  painter.setClipRect(QRect(area.left() + edge, area.top(), area.width() - edge, area.height()));
  painter.setPen(palette().color(QPalette::ButtonText));
  draw_texts();
}

TAnnouncement::TAnnouncement(const QString& text, QWidget* parent) : QWidget(parent), m_text(text) {
  // No pixel of it shows, and it takes neither the mouse nor the focus.
  setGeometry(0, 0, 0, 0);
  setAttribute(Qt::WA_TransparentForMouseEvents);
  setFocusPolicy(Qt::NoFocus);
}

TStatusBar::TStatusBar(QWidget* parent) : QWidget(parent), m_grip(new QSizeGrip(this)) {
  m_grip->setAccessibleName("Size grip");
  m_grip->setAccessibleDescription("Drag to resize the window");
  m_held.setSingleShot(true);
  connect(&m_held, &QTimer::timeout, this, &TStatusBar::tell_progress);
}

void TStatusBar::set_panels(QLabel* version, TGauge* gauge, QWidget* stop, QLabel* size) {
  m_version = version;
  m_gauge = gauge;
  m_stop = stop;
  m_size = size;
  m_grip->raise();
}

// The form names each panel for when it is empty. Being set, that name also keeps QLabel from
// telling a screen reader of every new text itself: the bar tells it, at its pace.
QString TStatusBar::panel_name(const QLabel* panel) {
  const QString text = panel->text().trimmed();
  return text.isEmpty() ? panel->accessibleName() : text;
}

void TStatusBar::tell_name(QLabel* panel) {
  QString& told = panel == m_version ? m_told_version : m_told_size;
  const QString name = panel_name(panel);
  if (name == told) return;
  told = name;
  QAccessibleEvent event(panel, QAccessible::NameChanged);
  QAccessible::updateAccessibility(&event);
}

void TStatusBar::set_version_text(const QString& text) {
  m_version->setText(text);
  tell_name(m_version);
}

void TStatusBar::set_size_text(const QString& text) {
  m_size->setText(text);
  m_sizes_of_this_job = true;
  // A passing word stands for the figures too, which it makes out of date.
  m_gauge->set_figures({}, {});
  tell_name(m_size);
  m_note = !text.isEmpty();
}

void TStatusBar::set_gauge_position(int position) {
  m_gauge->set_position(position);
  tell_progress();
}

void TStatusBar::set_gauge_maximum(int maximum) {
  m_gauge->set_maximum(maximum);
  tell_progress();
}

void TStatusBar::show_progress(int position, const QString& size_text) {
  m_gauge->set_position(position);
  m_size->setText(size_text);
  m_sizes_of_this_job = true;
  if (const std::string words = m_words.offer(m_gauge->percent(), TProgressWords::TClock::now());
      !words.empty())
    announce(QString::fromStdString(words));
  // The end of a passing word is told at once, as its start was.
  if (std::exchange(m_note, false) || m_pace.offer(m_gauge->percent(), TEventPace::TClock::now()))
    return tell_progress();
  if (const auto due = m_pace.due(); due && !m_held.isActive())
    m_held.start(std::max<qint64>(
        0, std::chrono::ceil<std::chrono::milliseconds>(*due - TEventPace::TClock::now()).count()));
}

void TStatusBar::show_figures(const QString& rate, const QString& left) {
  m_gauge->set_figures(rate, left);
}

void TStatusBar::tell_progress() {
  m_held.stop();
  const int percent = m_gauge->percent();
  m_pace.told(percent, TEventPace::TClock::now());
  if (percent != m_told_percent) {
    m_told_percent = percent;
    QAccessibleValueChangeEvent event(m_gauge, percent);
    QAccessible::updateAccessibility(&event);
  }
  tell_name(m_size);
}

void TStatusBar::announce(const QString& text) {
  // A screen reader speaks a notification as it appears.
  auto* announcement = new TAnnouncement(text, this);
  announcement->show();
  m_announcements.push_back(announcement);
  // Kept a while, for a screen reader that is behind to read them when it comes to them.
  constexpr std::size_t kept = 10;
  if (m_announcements.size() > kept) {
    delete m_announcements.front();
    m_announcements.pop_front();
  }
}

void TStatusBar::tell_outcome(const QString& outcome, bool announced) {
  // What the panels show is told before the outcome, not after it, also a last size text that
  // the pace held back without a time to tell it.
  m_gauge->set_figures({}, {});
  m_gauge->set_caption(outcome);
  if (!m_sizes_of_this_job) {
    m_size->clear();
    tell_name(m_size);
  }
  tell_progress();
  m_outcome = outcome;
  QAccessibleEvent event(this, QAccessible::NameChanged);
  QAccessible::updateAccessibility(&event);
  if (announced) announce(outcome);
}

void TStatusBar::clear_announcement() {
  m_outcome.clear();
  m_gauge->set_caption({});
  m_gauge->set_figures({}, {});
  m_sizes_of_this_job = false;
  m_words.reset();
}

QString TStatusBar::spoken_text() const {
  QStringList parts{panel_name(m_version), QString::number(m_gauge->percent()) + "%"};
  if (const QString size = m_size->text().trimmed(); !size.isEmpty()) parts << size;
  for (const QString& figure : {m_gauge->rate_text(), m_gauge->left_text()})
    if (!figure.isEmpty()) parts << figure;
  if (!m_outcome.isEmpty()) parts << m_outcome;
  return parts.join(", ");
}

void TStatusBar::resizeEvent(QResizeEvent*) {
  const int grip = 16;
  m_grip->setGeometry(width() - grip, bar_height - grip, grip, grip);
  if (!m_size) return;
  // The size panel stretches to the right end of the bar, the grip over its end; its text fills
  // it inside the frame.
  QWidget* frame = m_size->parentWidget();
  frame->setGeometry(frame->x(), 0, std::max(0, width() - frame->x()), bar_height);
  m_size->setGeometry(frame->rect() - QMargins(2, 2, 2, 2));
}

}  // namespace clipwell
