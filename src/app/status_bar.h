#pragma once
// The status bar at the window's foot: version, progress gauge, the Stop button's place, size.

#include <QLabel>
#include <QSizeGrip>
#include <QWidget>

namespace clipwell {

// A continuous bar with the percentage in its middle, filled in up to three colour segments
// that change at 60 and 80 percent. A screen reader meets it as a progress bar whose value is that
// percentage, told of each change as it is painted.
class TGauge : public QWidget {
  Q_OBJECT
 public:
  explicit TGauge(QWidget* parent = nullptr);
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

// The bar at the window's foot. Its panels are frames that the form describes, left to right;
// the last one stretches to the bar's right end, and a size grip sits over that end. The form
// gives the bar the small Tahoma of the example line: in the window's font the longest size
// text ("  999.99 Mb of 999.99 Mb") is wider than the whole size panel.
class TStatusBar : public QWidget {
  Q_OBJECT
 public:
  static constexpr int bar_height = 19;

  explicit TStatusBar(QWidget* parent = nullptr);
  // The panels' contents, each inside its frame: version, gauge, the stop panel itself, size.
  void set_panels(QLabel* version, TGauge* gauge, QWidget* stop, QLabel* size);
  QLabel* version_panel() const { return m_version; }
  TGauge* gauge() const { return m_gauge; }
  QWidget* stop_panel() const { return m_stop; }
  QLabel* size_panel() const { return m_size; }
  // The panels' texts. A screen reader reads each as the panel's name, told when it changes; an
  // empty panel keeps the name that the form gives it.
  void set_version_text(const QString& text);
  void set_size_text(const QString& text);
  // How the last job ended, said in the window itself: the bar's description carries it, and a
  // screen reader hears of the change.
  void announce(const QString& outcome);
  // Back to the bar's own description, as a job starts.
  void clear_announcement();

 protected:
  void resizeEvent(QResizeEvent* event) override;

 private:
  QLabel* m_version = nullptr;
  TGauge* m_gauge = nullptr;
  QWidget* m_stop = nullptr;
  QLabel* m_size = nullptr;
  QString m_version_name, m_size_name, m_description;
  QSizeGrip* m_grip;
};

}  // namespace clipwell
