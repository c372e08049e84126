#include "app/status_bar.h"

#include <QAccessible>
#include <QLinearGradient>
#include <QPainter>
#include <algorithm>

namespace clipwell {

TGauge::TGauge(QWidget* parent) : QWidget(parent) {}

namespace {
void tell_value(TGauge* gauge, int before) {
  if (gauge->percent() == before) return;
  QAccessibleValueChangeEvent event(gauge, gauge->percent());
  QAccessible::updateAccessibility(&event);
}
}  // namespace

void TGauge::set_position(int position) {
  if (position == m_position) return;
  const int before = percent();
  m_position = position;
  update();
  tell_value(this, before);
}

void TGauge::set_maximum(int maximum) {
  if (maximum == m_maximum) return;
  const int before = percent();
  m_maximum = maximum;
  update();
  tell_value(this, before);
}

int TGauge::percent() const {
  if (m_maximum <= 0) return 0;
  return std::clamp(m_position, 0, m_maximum) * 100 / m_maximum;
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
  const QString text = QString::number(filled) + "%";
  const int edge = area.width() * std::clamp(filled, 0, 100) / 100;
  painter.setClipRect(QRect(area.left(), area.top(), edge, area.height()));
  painter.setPen(Qt::black);
  painter.drawText(area, Qt::AlignCenter, text);
  painter.setClipRect(QRect(area.left() + edge, area.top(), area.width() - edge, area.height()));
  painter.setPen(palette().color(QPalette::ButtonText));
  painter.drawText(area, Qt::AlignCenter, text);
}

TStatusBar::TStatusBar(QWidget* parent) : QWidget(parent), m_grip(new QSizeGrip(this)) {
  m_grip->setAccessibleName("Size grip");
  m_grip->setAccessibleDescription("Drag to resize the window");
}

void TStatusBar::set_panels(QLabel* version, TGauge* gauge, QWidget* stop, QLabel* size) {
  m_version = version;
  m_gauge = gauge;
  m_stop = stop;
  m_size = size;
  m_version_name = version->accessibleName();
  m_size_name = size->accessibleName();
  m_description = accessibleDescription();
  m_grip->raise();
}

namespace {
void set_panel_text(QLabel* panel, const QString& text, const QString& empty_name) {
  panel->setText(text);
  const QString name = text.trimmed().isEmpty() ? empty_name : text.trimmed();
  // Qt tells a screen reader of every new name, so only a real change is made.
  if (panel->accessibleName() != name) panel->setAccessibleName(name);
}
}  // namespace

void TStatusBar::set_version_text(const QString& text) {
  set_panel_text(m_version, text, m_version_name);
}

void TStatusBar::set_size_text(const QString& text) { set_panel_text(m_size, text, m_size_name); }

void TStatusBar::announce(const QString& outcome) { setAccessibleDescription(outcome); }

void TStatusBar::clear_announcement() {
  if (accessibleDescription() != m_description) setAccessibleDescription(m_description);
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
