#pragma once
// The main window: owns every control and event handler. The controls, their places and looks
// come from the form file main_unit.ui, whose generated form the window holds; each handler is a
// few lines that call into the logic below src/, so the window only adapts it to the screen.

#include <QKeyEvent>
#include <QWidget>
#include <array>
#include <memory>
#include <optional>

#include "app/notifier.h"
#include "app/screen_reader.h"
#include "app/settings_binding.h"
#include "app/widgets.h"
#include "download/progress.h"
#include "http/session.h"
#include "job/job.h"
#include "job/job_stack.h"
#include "ui_main_unit.h"
#include "versioninfo/u_versioninfo.h"

namespace clipwell {

// When set, it stands for the stored setting that names yt-dlp in every window: the window's
// test suites keep to the services' own roads with it, and their yt-dlp tests name the real one.
inline std::optional<std::string> ytdlp_setting_in_tests;

class T_mainForm : public TTopWindow, public TJobWindow {
  Q_OBJECT
  // The controls as the form file lays them out, made by the constructor.
  Ui::T_mainForm m_ui{};

 public:
  // Each control by its name in the form file, as handlers, tests and the command line reach it
  // (form.LinkAdvEdit): references to the form's own pointers, which no one else can reseat.
  TStatusBar* const& MainStatusBar = m_ui.MainStatusBar;
  QFrame* const& VersionPanel = m_ui.VersionPanel;
  QLabel* const& VersionLabel = m_ui.VersionLabel;
  QFrame* const& ProgressPanel = m_ui.ProgressPanel;
  TGauge* const& Gauge = m_ui.Gauge;
  QFrame* const& StopPanel = m_ui.StopPanel;
  QFrame* const& SizePanel = m_ui.SizePanel;
  QLabel* const& SizeLabel = m_ui.SizeLabel;
  QToolButton* const& StopButton = m_ui.StopButton;
  QWidget* const& Panel1 = m_ui.Panel1;
  QLabel* const& LogoImage = m_ui.LogoImage;
  TLinkLabel* const& SiteLabel = m_ui.SiteLabel;
  TLinkLabel* const& Label1 = m_ui.Label1;
  TLinkLabel* const& Label2 = m_ui.Label2;
  QLabel* const& SaveToHTMLabel = m_ui.SaveToHTMLabel;
  TDirectoryEdit* const& SaveAdvDirectoryEdit = m_ui.SaveAdvDirectoryEdit;
  TLinkLabel* const& OpenLabel = m_ui.OpenLabel;
  QLabel* const& SaveAsHTMLabel = m_ui.SaveAsHTMLabel;
  QComboBox* const& AviALComboBox = m_ui.AviALComboBox;
  QLabel* const& DownloadHTMLabel = m_ui.DownloadHTMLabel;
  QComboBox* const& DownloadALComboBox = m_ui.DownloadALComboBox;
  QLabel* const& ExampleHTMLabel = m_ui.ExampleHTMLabel;
  QLineEdit* const& ExampleMemo = m_ui.ExampleMemo;
  QLabel* const& LinkHTMLabel = m_ui.LinkHTMLabel;
  QLineEdit* const& LinkAdvEdit = m_ui.LinkAdvEdit;
  QToolButton* const& StartAdvToolButton = m_ui.StartAdvToolButton;
  QCheckBox* const& ProxyALCheckBox = m_ui.ProxyALCheckBox;
  QLabel* const& NoteHTMLabel = m_ui.NoteHTMLabel;
  QLabel* const& ServerALStaticText = m_ui.ServerALStaticText;
  QLineEdit* const& ServerALEdit = m_ui.ServerALEdit;
  QLabel* const& PortALStaticText = m_ui.PortALStaticText;
  QLineEdit* const& PortALEdit = m_ui.PortALEdit;
  QLabel* const& UsernameALStaticText = m_ui.UsernameALStaticText;
  QLineEdit* const& UsernameALEdit = m_ui.UsernameALEdit;
  QLabel* const& PassALStaticText = m_ui.PassALStaticText;
  QLineEdit* const& PasswordALEdit = m_ui.PasswordALEdit;

  // Outer heights: the proxy rows visible, and folded away below the proxy check box.
  static constexpr int expanded_height = 350;
  static constexpr int collapsed_height = 285;
  static constexpr int outer_width = 565;
  // The frame that the outer sizes include: client area 557 x 316 at the expanded height.
  static constexpr int frame_width = 8;
  static constexpr int frame_height = 34;

  explicit T_mainForm(QWidget* parent = nullptr);

  // The outer height; the client area is that less the frame.
  void set_window_height(int outer);
  int window_height() const { return height() + frame_height; }

  // The job's view of the window.
  void disable_all() override;
  void enable_all() override;
  std::string link_text() const override;
  std::string save_folder() const override;
  int format_index() const override;
  TProxyInputs proxy_inputs() const override;
  void set_progress_position(int position) override;
  void set_progress_maximum(int maximum) override;
  void show_link_error(const std::string& message) override;
  bool ask_overwrite(const std::string& target_path, bool appeared) override;
  bool ask_replace_partial(const std::string& kept_path) override;
  void job_finished(const std::string& target_path, std::int64_t received, std::int64_t total,
                    const std::string& kept_note) override;
  void download_kept(const std::string& kept_note) override;
  void show_progress(int position, const std::string& size_text) override;
  void show_note(const std::string& text) override;
  void show_wait(const TRetryWait& wait) override;
  void show_figures(const TTransferFigures& figures) override;
  // The busy cursor while the converter runs.
  void converting(bool running) override;

  // The control of the job that Stop ends now: the innermost one running; none when idle.
  TJobControl* running_job() { return m_jobs.innermost(); }
  // The hosts the job resolves links on.
  TEndpoints endpoints = default_endpoints;
  // How often and how patiently a broken transfer is tried again.
  TResumePolicy resume_policy;
  // The yt-dlp that the setting names, as loaded at the first activation (an empty setting: the
  // one on PATH); none before it.
  std::string ytdlp_program() const override;

  // Handlers, named after control and event.
  void FormCreate();
  void FormActivate();
  void DownloadALComboBoxClick();
  void AviALComboBoxClick();
  void AdvDirectoryEdit1Change();
  void ServerALEditChange();
  void PortALEditChange();
  void UsernameALEditChange();
  void PasswordALEditChange();
  void ProxyALCheckBoxClick();

  // Caption and version panel from the version record; stores the language code.
  void apply_language(int code);

  // The version record reader, made by FormCreate and kept for the program's life.
  std::unique_ptr<TVersionInfo> version_info;
  // The stored language code; 10000 means none.
  int language_code = 10000;
  void SiteLabelClick();
  void Label1Click();
  void Label2Click();
  void OpenLabelClick();
  void DownloadALComboBoxChange();
  void StartAdvToolButtonClick();
  void StopButtonClick();

 protected:
  void resizeEvent(QResizeEvent* event) override;
  void changeEvent(QEvent* event) override;
  void showEvent(QShowEvent* event) override;
  void closeEvent(QCloseEvent* event) override;
  void keyPressEvent(QKeyEvent* event) override;
  bool eventFilter(QObject* watched, QEvent* event) override;
  bool event(QEvent* event) override;

 private:
  // Stop's counterparts: what the busy state switches off, in this order.
  std::array<QWidget*, 11> job_inputs() const;
  void set_up_controls();
  void show_logo();
  void arrange();
  void bind_events();
  bool stop_button_event(QEvent* event);
  // Enter presses Stop: the user put the focus there, not the job.
  bool m_stop_takes_enter = false;
  // Says how the job ended, once, to a screen reader; the status bar's text keeps it. A failure
  // is said by the box that shows it next.
  void tell_outcome(const std::string& outcome, bool box_follows = false);
  // The caption, with the gauge's percentage before it while a job transfers and converts, so
  // that a minimised window still tells how far it is.
  void show_title();
  QString m_caption;
  bool m_percent_in_title = false;
  // What a screen reader hears of the waits between tries.
  TWaitTeller m_waits;
  // The stored settings and the controls that show them, made with the controls.
  std::unique_ptr<TSettingsBinding> m_settings;
  bool m_shown = false;
  bool m_activated = false;
  // The jobs running, each with its own control and outcome; a job started inside another's
  // conversion wait lies above it.
  TJobStack m_jobs{[this] { job_returned(); }};
  // After each job: the caption loses its percentage when none runs, and a close that waited
  // for the jobs goes ahead.
  void job_returned();
  // Made at the first saved file, so that a window that saves nothing never opens the bus.
  std::unique_ptr<TNotifier> m_notifier;
};

// Names the application as the per-user stores know it: organisation "tarnwick", "clipwell".
void name_application();

// Where Debian keeps Wine's fonts, Tahoma among them.
inline constexpr const char* wine_fonts_folder = "/usr/share/wine/fonts";
// Makes the window's face available, from Wine's fonts in folder when they are there, and names
// the faces that stand in for it otherwise. Only the first call counts.
void add_window_fonts(const QString& folder = wine_fonts_folder);

// The web addresses behind the link labels.
inline constexpr const char* site_address = "http://www.clipwell.example/";
inline constexpr const char* full_version_address = "http://www.clipwell.example/full/light.html";
inline constexpr const char* grabber_address = "http://grab.tarnwick.example/";

}  // namespace clipwell
