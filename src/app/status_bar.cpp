#include "app/status_bar.h"

#include <QFrame>
#include <QLinearGradient>
#include <QPainter>
#include <algorithm>

namespace clipwell {

TGauge::TGauge(QWidget* parent) : QWidget(parent) { setToolTip("Progress bar"); }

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
  painter.setPen(Qt::black);
  painter.drawText(area, Qt::AlignCenter, QString::number(filled) + "%");
}

namespace {

QFrame* lowered_panel(QWidget* parent) {
  auto* panel = new QFrame(parent);
  panel->setFrameStyle(QFrame::Panel | QFrame::Sunken);
  return panel;
}

}  // namespace

TStatusBar::TStatusBar(QWidget* parent) : QWidget(parent) {
  setObjectName("MainStatusBar");
  for (QFrame*& frame : m_frames) frame = lowered_panel(this);
  m_version = new QLabel("Version", m_frames[0]);
  m_version->setTextFormat(Qt::RichText);
  m_gauge = new TGauge(m_frames[1]);
  m_stop = m_frames[2];
  m_stop->setToolTip("Stop");
  m_size = new QLabel(m_frames[3]);
  m_size->setTextFormat(Qt::PlainText);
  m_grip = new QSizeGrip(this);
  // Panels never take their size from their text, so a new text never lays the bar out again.
  for (QWidget* inner : std::initializer_list<QWidget*>{m_version, m_gauge, m_size})
    inner->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Ignored);
}

void TStatusBar::resizeEvent(QResizeEvent*) {
  int left = 0;
  const int grip = 16;
  for (std::size_t i = 0; i < m_frames.size(); ++i) {
    // The last panel stretches to the size grip.
    const int width = i < 3 ? panel_widths[i] : std::max(0, this->width() - left - grip);
    m_frames[i]->setGeometry(left, 0, width, bar_height);
    left += width;
  }
  const QMargins inset(2, 2, 2, 2);
  m_version->setGeometry(m_version->parentWidget()->rect() - inset);
  m_gauge->setGeometry(m_gauge->parentWidget()->rect() - inset);
  m_size->setGeometry(m_size->parentWidget()->rect() - inset);
  m_grip->setGeometry(width() - grip, bar_height - grip, grip, grip);
}

}  // namespace clipwell
