#pragma once
// The status bar at the window's foot: version, progress gauge, the Stop button's place, size.

#include <QLabel>
#include <QSizeGrip>
#include <QWidget>
#include <array>

class QFrame;

namespace clipwell {

// A continuous bar with the percentage in its middle, filled in up to three colour segments
// that change at 60 and 80 percent.
class TGauge : public QWidget {
  Q_OBJECT
 public:
  explicit TGauge(QWidget* parent);
  int position() const { return m_position; }
  int maximum() const { return m_maximum; }
  void set_position(int position);
  void set_maximum(int maximum);
  // The whole number shown in the middle, followed by "%".
  int percent() const;

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  int m_position = 0;
  int m_maximum = 100;
};

class TStatusBar : public QWidget {
  Q_OBJECT
 public:
  static constexpr int panel_widths[] = {100, 300, 40};
  static constexpr int bar_height = 19;

  explicit TStatusBar(QWidget* parent);
  QLabel* version_panel() const { return m_version; }
  TGauge* gauge() const { return m_gauge; }
  QWidget* stop_panel() const { return m_stop; }
  QLabel* size_panel() const { return m_size; }

 protected:
  void resizeEvent(QResizeEvent* event) override;

 private:
  QLabel* m_version;
  TGauge* m_gauge;
  QWidget* m_stop;
  QLabel* m_size;
  QSizeGrip* m_grip;
  std::array<QFrame*, 4> m_frames;
};

}  // namespace clipwell
