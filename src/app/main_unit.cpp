#include "app/main_unit.h"

#include <QAccessible>
#include <QApplication>
#include <QCloseEvent>
#include <QCoreApplication>
#include <QDesktopServices>
#include <QDir>
#include <QEvent>
#include <QFocusEvent>
#include <QFontDatabase>
#include <QFontMetrics>
#include <QGuiApplication>
#include <QIcon>
#include <QKeyEvent>
#include <QMessageBox>
#include <QPixmap>
#include <QScreen>
#include <QUrl>
#include <algorithm>

#include "app/error_box.h"
#include "app/job_texts.h"
#include "app/link_drop.h"
#include "resolve/endpoints.h"
#include "resolve/link.h"
#include "resolve/ytdlp.h"

namespace clipwell {

// The window asks for Tahoma, in regular and bold. Debian's Wine fonts hold a scalable Tahoma but
// live outside the font path, so they are registered here when present. Without them Qt takes the
// first substitute it has: Liberation Sans has Arial's widths, which stay within Tahoma's at 8
// point in regular and bold, so every caption keeps to the sizes the window was laid out for (the
// package depends on it). DejaVu Sans Condensed is the last resort: narrower than Qt's default
// face, though the long note loses a few pixels in it. The first call decides, as a registered
// font stays for the program's life.
void add_window_fonts(const QString& folder) {
  static const bool added = [&folder] {
    QFont::insertSubstitutions("Tahoma", {"Liberation Sans", "DejaVu Sans Condensed"});
    if (!folder.isEmpty())
      for (const char* file : {"tahoma.ttf", "tahomabd.ttf"})
        QFontDatabase::addApplicationFont(folder + "/" + file);
    return true;
  }();
  (void)added;
}

void name_application() {
  QCoreApplication::setOrganizationName("tarnwick");
  QCoreApplication::setApplicationName("clipwell");
  // Desktops match the window to its desktop entry, and so to its name and icon, by this.
  QGuiApplication::setDesktopFileName(application_id);
}

namespace {

// The application's icon from the desktop's theme, where the package installed it, else the copy
// that the program carries, in each size drawn.
QIcon window_icon() {
  QIcon carried;
  for (const int size : {16, 24, 32, 48, 64, 128, 256})
    carried.addFile(QString(":/icons/%1x%1/%2.png").arg(size).arg(application_id));
  return QIcon::fromTheme(application_id, carried);
}

// Opens an address with the desktop's default handler; failures stay silent.
void open_address(const QUrl& address) { QDesktopServices::openUrl(address); }

}  // namespace

T_mainForm::T_mainForm(QWidget* parent) : TTopWindow(parent) {
  add_window_fonts();
  install_accessibility();
  m_ui.setupUi(this);
  // A frame that resizes and minimises but offers no maximise button.
  setWindowFlags(Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint |
                 Qt::WindowSystemMenuHint | Qt::WindowMinimizeButtonHint |
                 Qt::WindowCloseButtonHint);
  set_up_controls();
  m_caption = windowTitle();
  setWindowIcon(window_icon());
  resize(outer_width - frame_width, expanded_height - frame_height);
  arrange();
  bind_events();
  guard([this] { FormCreate(); });
}

// What the form file cannot say.
void T_mainForm::set_up_controls() {
  m_ui.MainStatusBar->set_panels(m_ui.VersionLabel, m_ui.Gauge, m_ui.StopPanel, m_ui.SizeLabel);
  // Sized to its caption, in whatever face the machine has.
  m_ui.ProxyALCheckBox->adjustSize();
  // The plain labels were laid out sized to their captions: they keep the table's width where the
  // face fits the caption into it, and grow to the right where it does not, so that no caption
  // loses its last pixels to a face a little wider than the one they were measured in.
  for (QLabel* label : std::initializer_list<QLabel*>{
           m_ui.SiteLabel, m_ui.Label1, m_ui.Label2, m_ui.OpenLabel, m_ui.ServerALStaticText,
           m_ui.PortALStaticText, m_ui.UsernameALStaticText, m_ui.PassALStaticText}) {
    const QFontMetrics metrics(label->font());
    const int ink = metrics.boundingRect(visible_caption(label->text())).right() + 1;
    label->resize(std::max({label->width(), label->sizeHint().width(), ink}), label->height());
  }
  m_ui.LinkAdvEdit->setFocus();
  // Every control shows the focus with a ring of the window's own, and Enter clicks a button as
  // Space does.
  (new TFocusRing(this))->watch_every_control();
  click_on_enter(m_ui.StartAdvToolButton);
  click_on_enter(m_ui.StopButton);
  take_dropped_links(this, m_ui.LinkAdvEdit);
  // Filters installed later see an event first: this one meets Enter before the click does (see
  // stop_button_event).
  m_ui.StopButton->installEventFilter(this);
  read_entries_aloud(m_ui.AviALComboBox);
  read_entries_aloud(m_ui.DownloadALComboBox);
  // The settings bound to their controls; from here on the binding watches the password field
  // for its first character.
  m_settings = std::make_unique<TSettingsBinding>(
      TSettingsBinding::TControls{m_ui.AviALComboBox, m_ui.DownloadALComboBox,
                                  m_ui.SaveAdvDirectoryEdit, m_ui.ProxyALCheckBox,
                                  m_ui.ServerALEdit, m_ui.PortALEdit, m_ui.UsernameALEdit,
                                  m_ui.PasswordALEdit},
      TSettingsBinding::TWindowHooks{.apply_language = [this](int code) { apply_language(code); },
                                     .download_chosen = [this] { DownloadALComboBoxChange(); },
                                     .fold_proxy = [this] { set_window_height(collapsed_height); },
                                     .proxy_chosen = [this] { ProxyALCheckBoxClick(); }});
  // The folder's line takes the focus for its edit, so it speaks for it.
  m_ui.SaveAdvDirectoryEdit->edit()->setAccessibleName(m_ui.SaveAdvDirectoryEdit->accessibleName());
  m_ui.SaveAdvDirectoryEdit->edit()->setAccessibleDescription(
      m_ui.SaveAdvDirectoryEdit->accessibleDescription());
}

void T_mainForm::bind_events() {
  const auto bind = [this](auto* control, auto signal, void (T_mainForm::*handler)()) {
    connect(control, signal, this,
            [this, handler] { guard([this, handler] { (this->*handler)(); }); });
  };
  bind(m_ui.StopButton, &QToolButton::clicked, &T_mainForm::StopButtonClick);
  bind(m_ui.SiteLabel, &TLinkLabel::clicked, &T_mainForm::SiteLabelClick);
  bind(m_ui.Label1, &TLinkLabel::clicked, &T_mainForm::Label1Click);
  bind(m_ui.Label2, &TLinkLabel::clicked, &T_mainForm::Label2Click);
  bind(m_ui.OpenLabel, &TLinkLabel::clicked, &T_mainForm::OpenLabelClick);
  // A list's handlers run for the user's choice only, never when the load sets its index.
  bind(m_ui.DownloadALComboBox, &QComboBox::activated, &T_mainForm::DownloadALComboBoxChange);
  bind(m_ui.DownloadALComboBox, &QComboBox::activated, &T_mainForm::DownloadALComboBoxClick);
  bind(m_ui.AviALComboBox, &QComboBox::activated, &T_mainForm::AviALComboBoxClick);
  bind(m_ui.SaveAdvDirectoryEdit, &TDirectoryEdit::changed, &T_mainForm::AdvDirectoryEdit1Change);
  bind(m_ui.ServerALEdit, &QLineEdit::textChanged, &T_mainForm::ServerALEditChange);
  bind(m_ui.PortALEdit, &QLineEdit::textChanged, &T_mainForm::PortALEditChange);
  bind(m_ui.UsernameALEdit, &QLineEdit::textChanged, &T_mainForm::UsernameALEditChange);
  bind(m_ui.PasswordALEdit, &QLineEdit::textChanged, &T_mainForm::PasswordALEditChange);
  // Every way the box changes (a click, Space, Alt+P, a screen reader's Toggle) runs its handler.
  bind(m_ui.ProxyALCheckBox, &QCheckBox::toggled, &T_mainForm::ProxyALCheckBoxClick);
  bind(m_ui.StartAdvToolButton, &QToolButton::clicked, &T_mainForm::StartAdvToolButtonClick);
  // Enter in the link does what Start does; the link is disabled while a job runs, as Start is.
  bind(m_ui.LinkAdvEdit, &QLineEdit::returnPressed, &T_mainForm::StartAdvToolButtonClick);
}

void T_mainForm::set_window_height(int outer) {
  resize(width(), outer - frame_height);
  arrange();
}

void T_mainForm::resizeEvent(QResizeEvent*) { arrange(); }

// The panel fills the client area above the status bar. Runs at once, as a hidden window gets
// its resize events only when it is shown.
void T_mainForm::arrange() {
  const int bar = TStatusBar::bar_height;
  m_ui.Panel1->setGeometry(0, 0, width(), height() - bar);
  m_ui.MainStatusBar->setGeometry(0, height() - bar, width(), bar);
}

void T_mainForm::changeEvent(QEvent* event) {
  // The window cannot be maximised, whichever way the desktop asks for it.
  if (event->type() == QEvent::WindowStateChange && (windowState() & Qt::WindowMaximized))
    setWindowState(windowState() & ~Qt::WindowMaximized);
  TTopWindow::changeEvent(event);
}

void T_mainForm::showEvent(QShowEvent* event) {
  TTopWindow::showEvent(event);
  show_logo();
  if (m_shown) return;
  m_shown = true;
  // Centred and focused at the first showing, which not every desktop does for a new window;
  // the first activation loads the settings.
  if (screen()) move(screen()->availableGeometry().center() - rect().center());
  activateWindow();
}

// A label shows a pixmap pixel for pixel, so the logo is made in the screen's own detail: from
// the drawing at twice the size wherever the screen is scaled at all, smoothly brought to the
// device pixels the logo covers.
void T_mainForm::show_logo() {
  const double ratio = devicePixelRatioF();
  const QSize size = m_ui.LogoImage->size();
  QPixmap logo(ratio > 1 ? ":/logo@2x.png" : ":/logo.png");
  if (logo.size() != size * ratio)
    logo = logo.scaled(qRound(size.width() * ratio), qRound(size.height() * ratio),
                       Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
  logo.setDevicePixelRatio(ratio);
  m_ui.LogoImage->setPixmap(logo);
}

void T_mainForm::closeEvent(QCloseEvent* event) {
  // A close during a job abandons it and takes effect once the job has returned.
  if (m_jobs.hold_close()) {
    event->ignore();
    return;
  }
  TTopWindow::closeEvent(event);
}

// Escape during a job does what a click on Stop does.
void T_mainForm::keyPressEvent(QKeyEvent* event) {
  if (event->key() == Qt::Key_Escape && event->modifiers() == Qt::NoModifier &&
      m_ui.StopButton->isEnabled()) {
    m_ui.StopButton->click();
    return;
  }
  TTopWindow::keyPressEvent(event);
}

bool T_mainForm::eventFilter(QObject* watched, QEvent* event) {
  if (watched == m_ui.StopButton) return stop_button_event(event);
  return TTopWindow::eventFilter(watched, event);
}

// The Enter that starts a job (in the link or on Start) hands the focus to Stop: pressed twice
// or held, that key would stop the job it started. So Enter presses Stop only once the user has
// put the focus there (Tab, a click); Space, a click and Escape press it always. True when the
// key press is swallowed.
bool T_mainForm::stop_button_event(QEvent* event) {
  if (event->type() == QEvent::FocusIn) {
    switch (static_cast<QFocusEvent*>(event)->reason()) {
      case Qt::TabFocusReason:
      case Qt::BacktabFocusReason:
      case Qt::MouseFocusReason:
      case Qt::ShortcutFocusReason:
        m_stop_takes_enter = true;
        break;
      default:  // the job's own move, or the window or a box handing the focus back
        break;
    }
    return false;
  }
  if (event->type() != QEvent::KeyPress || m_stop_takes_enter) return false;
  const int key = static_cast<QKeyEvent*>(event)->key();
  return key == Qt::Key_Return || key == Qt::Key_Enter;
}

bool T_mainForm::event(QEvent* event) {
  if (event->type() == QEvent::ScreenChangeInternal) show_logo();
  // Boxes and dialogs hand the focus back without a new first activation: the load runs once.
  if (event->type() == QEvent::WindowActivate && !m_activated) {
    m_activated = true;
    guard([this] { FormActivate(); });
  }
  return TTopWindow::event(event);
}

std::string T_mainForm::ytdlp_program() const {
  if (ytdlp_setting_in_tests) return find_ytdlp(*ytdlp_setting_in_tests);
  const std::optional<std::string>& setting = m_settings->ytdlp_setting();
  return setting ? find_ytdlp(*setting) : std::string();
}

void T_mainForm::FormActivate() { m_settings->load(); }

void T_mainForm::apply_language(int code) {
  language_code = code;
  if (version_info) {
    m_caption = to_qt(version_info->GetStringValue("ProductName"));
    show_title();
    m_ui.MainStatusBar->set_version_text(
        to_qt("Version: " + version_info->GetStringValue("FileVersion")));
  }
  m_settings->store_language(code);
}

void T_mainForm::AviALComboBoxClick() { m_settings->store_format(); }

void T_mainForm::DownloadALComboBoxClick() { m_settings->store_download(); }

void T_mainForm::AdvDirectoryEdit1Change() { m_settings->store_folder(); }

void T_mainForm::ServerALEditChange() { m_settings->store_server(); }

void T_mainForm::PortALEditChange() { m_settings->store_port(); }

void T_mainForm::UsernameALEditChange() { m_settings->store_username(); }

void T_mainForm::PasswordALEditChange() { m_settings->store_password(); }

void T_mainForm::ProxyALCheckBoxClick() {
  const bool use = m_ui.ProxyALCheckBox->isChecked();
  set_window_height(use ? expanded_height : collapsed_height);
  for (QLineEdit* edit :
       {m_ui.ServerALEdit, m_ui.PortALEdit, m_ui.UsernameALEdit, m_ui.PasswordALEdit})
    edit->setEnabled(use);
  m_settings->store_proxy();
}

void T_mainForm::FormCreate() {
  version_info = std::make_unique<TVersionInfo>();
  m_ui.ExampleMemo->clear();
  m_ui.ExampleMemo->setText(to_qt(youtube_example_link));
}

void T_mainForm::DownloadALComboBoxChange() {
  const bool google = m_ui.DownloadALComboBox->currentIndex() == 2;
  m_ui.ExampleMemo->setText(to_qt(google ? google_video_example_link : youtube_example_link));
}

std::array<QWidget*, 11> T_mainForm::job_inputs() const {
  return {m_ui.StartAdvToolButton, m_ui.SaveAdvDirectoryEdit, m_ui.OpenLabel,
          m_ui.AviALComboBox,      m_ui.LinkAdvEdit,          m_ui.DownloadALComboBox,
          m_ui.ProxyALCheckBox,    m_ui.ServerALEdit,         m_ui.PortALEdit,
          m_ui.UsernameALEdit,     m_ui.PasswordALEdit};
}

// The focus moves in one step: were the control that holds it disabled first, Qt would pass it
// on through each control about to be disabled, and a screen reader would name every one.
void T_mainForm::disable_all() {
  m_ui.StopButton->setEnabled(true);
  const std::array<QWidget*, 11> inputs = job_inputs();
  QWidget* focus = focusWidget();
  // A link the user went to keeps the focus; what is being disabled hands it to Stop.
  if (!focus || std::any_of(inputs.begin(), inputs.end(), [focus](QWidget* control) {
        return control == focus || control->isAncestorOf(focus);
      })) {
    m_stop_takes_enter = false;
    m_ui.StopButton->setFocus(Qt::OtherFocusReason);
  }
  for (QWidget* control : inputs) control->setEnabled(false);
}

// The inputs come back before Stop goes, so that the focus goes straight to the link.
void T_mainForm::enable_all() {
  for (QWidget* control : job_inputs()) control->setEnabled(true);
  m_ui.LinkAdvEdit->setFocus(Qt::OtherFocusReason);
  m_ui.StopButton->setEnabled(false);
}

TProxyInputs T_mainForm::proxy_inputs() const {
  return {m_ui.ProxyALCheckBox->isChecked(), to_text(m_ui.ServerALEdit->text()),
          to_text(m_ui.PortALEdit->text()), to_text(m_ui.UsernameALEdit->text()),
          to_text(m_ui.PasswordALEdit->text())};
}

void T_mainForm::SiteLabelClick() { open_address(QUrl(site_address)); }
void T_mainForm::Label1Click() { open_address(QUrl(grabber_address)); }
void T_mainForm::Label2Click() { open_address(QUrl(full_version_address)); }

void T_mainForm::OpenLabelClick() {
  const QString folder = m_ui.SaveAdvDirectoryEdit->text();
  if (!folder.isEmpty() && QDir(folder).exists()) open_address(QUrl::fromLocalFile(folder));
}

void T_mainForm::StartAdvToolButtonClick() {
  TJobStack::TRunning job(m_jobs);
  m_ui.MainStatusBar->clear_announcement();
  m_percent_in_title = false;
  try {
    run_download_job(*this, job.control(), endpoints, resume_policy);
  } catch (const std::exception& failure) {
    tell_outcome(std::string("Failed: ") + failure.what(), true);
    throw;
  } catch (...) {
    tell_outcome("Failed", true);
    throw;
  }
  if (!job.outcome_told())
    tell_outcome(job.control().stop_clicked() ? "Stopped; nothing was saved" : "Nothing was saved");
}

void T_mainForm::job_returned() {
  show_title();
  if (m_jobs.close_due()) QMetaObject::invokeMethod(this, &QWidget::close, Qt::QueuedConnection);
}

void T_mainForm::tell_outcome(const std::string& outcome, bool box_follows) {
  // Told of the innermost job, which is the one that ends now.
  m_jobs.outcome_told();
  m_waits.reset();
  m_ui.MainStatusBar->tell_outcome(to_qt(error_box_text(outcome)), !box_follows);
}

void T_mainForm::StopButtonClick() {
  if (TJobControl* job = running_job()) job->stop();
}

std::string T_mainForm::link_text() const { return to_text(m_ui.LinkAdvEdit->text()); }
std::string T_mainForm::save_folder() const { return to_text(m_ui.SaveAdvDirectoryEdit->text()); }
int T_mainForm::format_index() const { return m_ui.AviALComboBox->currentIndex(); }

void T_mainForm::set_progress_position(int position) {
  m_ui.MainStatusBar->set_gauge_position(position);
  show_title();
}

void T_mainForm::show_title() {
  if (m_jobs.empty() || !m_percent_in_title)
    setWindowTitle(m_caption);
  else
    setWindowTitle(QString::number(m_ui.Gauge->percent()) + "% - " + m_caption);
}

void T_mainForm::set_progress_maximum(int maximum) {
  m_ui.MainStatusBar->set_gauge_maximum(maximum);
}

void T_mainForm::show_link_error(const std::string& message) {
  tell_outcome("Failed: " + message, true);
  QMessageBox box(QMessageBox::Critical, "Error", to_qt(message), QMessageBox::Ok, this);
  box.exec();
  hand_back_focus(this);
}

bool T_mainForm::ask_overwrite(const std::string& target_path, bool appeared) {
  // Closing the box by its close button goes on, as Yes does; only No (or Escape) refuses.
  class TQuestionBox : public QMessageBox {
   public:
    using QMessageBox::QMessageBox;

   protected:
    void closeEvent(QCloseEvent* event) override { QDialog::closeEvent(event); }
  } box(QMessageBox::Information, "Information",
        to_qt(appeared ? overwrite_question_about(target_path) : overwrite_question),
        QMessageBox::Yes | QMessageBox::No, this);
  box.setDefaultButton(QMessageBox::Yes);
  box.setEscapeButton(QMessageBox::No);
  box.exec();
  hand_back_focus(this);
  return box.clickedButton() != box.button(QMessageBox::No);
}

bool T_mainForm::ask_replace_partial(const std::string& kept_path) {
  // What was kept is the user's until they say otherwise: No is the default, and closing the box
  // keeps it too.
  QMessageBox box(QMessageBox::Information, "Information",
                  to_qt(replace_partial_question_about(kept_path)),
                  QMessageBox::Yes | QMessageBox::No, this);
  box.setDefaultButton(QMessageBox::No);
  box.setEscapeButton(QMessageBox::No);
  box.exec();
  hand_back_focus(this);
  return box.clickedButton() == box.button(QMessageBox::Yes);
}

void T_mainForm::show_progress(int position, const std::string& size_text) {
  m_ui.MainStatusBar->show_progress(position, to_qt(size_text));
  m_percent_in_title = true;
  show_title();
  if (const std::string words = m_waits.progress(size_text); !words.empty())
    m_ui.MainStatusBar->announce(to_qt(words));
}

void T_mainForm::show_note(const std::string& text) {
  m_ui.MainStatusBar->set_size_text(to_qt(text));
}

void T_mainForm::show_figures(const TTransferFigures& figures) {
  m_ui.MainStatusBar->show_figures(to_qt(rate_text(figures.bytes_per_second)),
                                   figures.left ? to_qt(time_left_text(*figures.left)) : QString());
}

void T_mainForm::show_wait(const TRetryWait& wait) {
  m_ui.MainStatusBar->announce(
      to_qt(m_waits.wait_begins(wait, to_text(m_ui.MainStatusBar->size_panel()->text()))));
}

void T_mainForm::job_finished(const std::string& target_path, std::int64_t received,
                              std::int64_t total, const std::string& kept_note) {
  QString summary = saved_summary(to_qt(target_path), received, total);
  if (!kept_note.empty()) summary += ". " + to_qt(kept_note);
  tell_outcome(to_text(summary));
  if (!m_notifier) m_notifier = std::make_unique<TNotifier>();
  m_notifier->saved(to_qt(target_path), summary);
}

void T_mainForm::download_kept(const std::string& kept_note) {
  tell_outcome("Stopped; nothing was saved. " + kept_note);
}

void T_mainForm::converting(bool running) {
  // Qt keeps override cursors on a stack, so a job run inside another's conversion takes off only
  // the busy cursor it put on.
  if (running)
    QApplication::setOverrideCursor(Qt::BusyCursor);
  else
    QApplication::restoreOverrideCursor();
}

}  // namespace clipwell
