#pragma once
// The status bar at the window's foot: version, progress gauge, the Stop button's place, size.

#include <QLabel>
#include <QSizeGrip>
#include <QTimer>
#include <QWidget>
#include <deque>

#include "app/screen_reader.h"

namespace clipwell {

// A continuous bar with the percentage in its middle, filled in up to three colour segments
// that change at 60 and 80 percent. A screen reader meets it as a progress bar whose value is that
// percentage; the status bar tells it of changes at a human pace.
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
  // The speed at the bar's left end and the time left at its right end; empty for none.
  void set_figures(const QString& rate, const QString& left);
  const QString& rate_text() const { return m_rate; }
  const QString& left_text() const { return m_left; }
  // Words in place of the percentage, cut short with an ellipsis where the bar is too narrow for
  // them; empty for the percentage.
  void set_caption(const QString& caption);
  const QString& caption() const { return m_caption; }
  // The text in the middle as it is painted: the caption as far as it fits, or the percentage.
  QString shown_text() const;

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  int m_position = 0;
  int m_maximum = 100;
  QString m_rate, m_left, m_caption;
};

// Words for a screen reader alone, with nothing on the screen: heard once, as a notification
// that appears.
class TAnnouncement : public QWidget {
  Q_OBJECT
 public:
  TAnnouncement(const QString& text, QWidget* parent);
  const QString& text() const { return m_text; }

 private:
  QString m_text;
};

// The bar at the window's foot. Its panels are frames that the form describes, left to right;
// the last one stretches to the bar's right end, and a size grip sits over that end. The form
// gives the bar the small Tahoma of the example line: in the window's font the longest size
// text ("  999.99 Mb of 999.99 Mb") is wider than the whole size panel.
//
// To a screen reader it is a status bar whose text holds the version, the percentage, the size
// and how the last job ended. The gauge and the panels show every change at once; a screen
// reader hears of them at a human pace (TEventPace), so that a fast transfer never floods it.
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
  // The panels' texts. A screen reader reads each as the panel's name; an empty panel keeps the
  // name that the form gives it.
  void set_version_text(const QString& text);
  // A passing word in the size panel, told as it comes and as it goes.
  void set_size_text(const QString& text);
  // The gauge set outright, as a job starts and its transfer ends: told at once.
  void set_gauge_position(int position);
  void set_gauge_maximum(int maximum);
  // A transfer's progress: shown at once, told at the pace.
  void show_progress(int position, const QString& size_text);
  // The speed and the time left while bytes arrive, beside the percentage; empty for none.
  void show_figures(const QString& rate, const QString& left);
  // Says text once to a screen reader.
  void announce(const QString& text);
  // How the last job ended: said once, and shown and kept in the bar's text until the next job
  // starts. The gauge says it in place of its percentage; sizes that no progress of this job
  // wrote leave the size panel, so that no figures of an earlier job stand beside it. An outcome
  // that a box shows next is said by that box alone, not also announced.
  void tell_outcome(const QString& outcome, bool announced = true);
  // The last outcome leaves the bar's text and the gauge, as a job starts; the percent in words
  // counts anew.
  void clear_announcement();
  const QString& outcome() const { return m_outcome; }
  // What a screen reader reads as the bar's text: "Version: 3.1.4.0, 46%, 2.16 Mb of 4.72 Mb,
  // 1.21 Mb/s, 2 s left", and after the job "..., Saved the first 2.16 Mb of 4.72 Mb as Clip.avi".
  QString spoken_text() const;
  // What a screen reader reads as a panel's name: its text, or the form's name while empty.
  static QString panel_name(const QLabel* panel);

 protected:
  void resizeEvent(QResizeEvent* event) override;

 private:
  void tell_progress();
  void tell_name(QLabel* panel);

  QLabel* m_version = nullptr;
  TGauge* m_gauge = nullptr;
  QWidget* m_stop = nullptr;
  QLabel* m_size = nullptr;
  QString m_outcome;
  // What a screen reader was last told of each.
  QString m_told_version, m_told_size;
  int m_told_percent = 0;
  // A passing word stands in the size panel.
  bool m_note = false;
  // The size panel holds what the running or last job wrote there.
  bool m_sizes_of_this_job = false;
  QSizeGrip* m_grip;
  // The latest announcements. Each is an object of its own: a screen reader that is behind
  // takes a newer word about the same object for one that makes the older one obsolete.
  std::deque<TAnnouncement*> m_announcements;
  TEventPace m_pace;
  // The percent in words, for a screen reader that does not follow a status bar's gauge.
  TProgressWords m_words;
  // Tells a change that the pace held back, once its second is over.
  QTimer m_held;
};

}  // namespace clipwell
