#include "app/status_bar.h"

#include <QLinearGradient>
#include <QPainter>
#include <algorithm>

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

TStatusBar::TStatusBar(QWidget* parent) : QWidget(parent), m_grip(new QSizeGrip(this)) {}

void TStatusBar::set_panels(QLabel* version, TGauge* gauge, QWidget* stop, QLabel* size) {
  m_version = version;
  m_gauge = gauge;
  m_stop = stop;
  m_size = size;
  m_grip->raise();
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
