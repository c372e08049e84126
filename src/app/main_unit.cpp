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
#include <QScopedValueRollback>
#include <QScreen>
#include <QStandardPaths>
#include <QUrl>
#include <algorithm>
#include <filesystem>
#include <utility>

#include "app/error_box.h"
#include "app/job_texts.h"
#include "app/link_drop.h"
#include "resolve/endpoints.h"
#include "resolve/link.h"
#include "resolve/ytdlp.h"
#include "settings/password.h"
#include "settings/settings_store.h"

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

std::string documents_folder() {
  return to_text(QDir::toNativeSeparators(
      QStandardPaths::writableLocation(QStandardPaths::DocumentsLocation)));
}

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
  // The key that seals the password is fetched as the first character is typed into the field.
  m_ui.PasswordALEdit->installEventFilter(this);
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
  if (watched == m_ui.PasswordALEdit && event->type() == QEvent::KeyPress)
    return fetch_key_at_first_character(static_cast<QKeyEvent*>(event));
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

// A desktop keychain may put up its own prompt the first time it is asked (a new keyring wants
// a password). It is asked when the first character is typed, never when the focus only passes
// through the field. Its answer takes turns of the event loop, in which the user types on: every
// key that comes meanwhile is held, and the first and the held ones reach the field in their
// order once the key is in hand. True when the key press is held.
bool T_mainForm::fetch_key_at_first_character(QKeyEvent* key) {
  if (m_key_fetched || m_storing_password) return false;
  if (!m_fetching_key) {
    const QString text = key->text();
    if (text.isEmpty() || !text.front().isPrint()) return false;
  }
  m_held_keys.emplace_back(static_cast<QKeyEvent*>(key->clone()));
  if (m_fetching_key) return true;
  {
    const QScopedValueRollback fetching(m_fetching_key, true);
    try {
      fetch_password_key();
    } catch (const TFailure&) {
      // No key can be kept: the first write meets the same failure and says so as every write
      // of the settings does.
    }
  }
  m_key_fetched = true;
  for (auto held = std::exchange(m_held_keys, {}); auto& press : held)
    QCoreApplication::sendEvent(m_ui.PasswordALEdit, press.get());
  return true;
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
  return m_ytdlp_setting ? find_ytdlp(*m_ytdlp_setting) : std::string();
}

void T_mainForm::FormActivate() {
  my_documents_path = documents_folder();
  m_ytdlp_setting = reg_read_string(settings_key, ytdlp_program_value).value_or("");
  // A fresh account may have no documents folder yet: made when it becomes the save folder, so
  // that the first job can write there. Should that fail, the job names the folder it cannot use.
  const auto use_documents_folder = [this] {
    std::error_code error;
    std::filesystem::create_directories(my_documents_path, error);
    m_ui.SaveAdvDirectoryEdit->setText(to_qt(my_documents_path));
  };
  if (!reg_key_exists(settings_key)) {
    // A first start: no setting is created, and the window keeps its height.
    apply_language(10000);
    use_documents_folder();
    return;
  }
  // Settings that can only be read still hold; the user hears once that changes will not last.
  if (!reg_key_writable(settings_key)) tell_settings_unsaved();
  language_code = reg_read_integer(settings_key, "language", 10000);
  apply_language(language_code);
  // An index past the formats would leave the job without a format: it reads as AVI.
  if (const int format = reg_read_integer(settings_key, "format", 0);
      format > 0 && format < m_ui.AviALComboBox->count())
    m_ui.AviALComboBox->setCurrentIndex(format);
  if (const int download = reg_read_integer(settings_key, "download", 0); download > 0) {
    m_ui.DownloadALComboBox->setCurrentIndex(download);
    DownloadALComboBoxChange();
  }
  const std::string path = reg_read_string(settings_key, "path").value_or("");
  std::error_code error;
  const bool folder = !path.empty() && std::filesystem::is_directory(path, error);
  if (folder)
    m_ui.SaveAdvDirectoryEdit->setText(to_qt(path));
  else
    use_documents_folder();
  if (reg_read_integer(settings_key, "proxy", 0) <= 0) {
    set_window_height(collapsed_height);
    return;
  }
  {
    // Its handler runs below, once the fields hold what was stored.
    const QSignalBlocker loading_box(m_ui.ProxyALCheckBox);
    m_ui.ProxyALCheckBox->setChecked(true);
  }
  m_password_in_clear = reg_password_in_clear(settings_key);
  const QScopedValueRollback loading(m_loading, true);
  for (const auto& [name, edit] :
       {std::pair{"server", m_ui.ServerALEdit}, std::pair{"port", m_ui.PortALEdit},
        std::pair{"username", m_ui.UsernameALEdit}, std::pair{"password", m_ui.PasswordALEdit}})
    if (const std::string text = reg_read_string(settings_key, name).value_or(""); !text.empty())
      edit->setText(to_qt(text));
  // A stored password that cannot be unsealed is said now, once, not at the first keystroke.
  if (const std::string notice = take_password_notice(); !notice.empty())
    QMetaObject::invokeMethod(
        this, [notice] { show_error_box(notice); }, Qt::QueuedConnection);
  ProxyALCheckBoxClick();
}

void T_mainForm::apply_language(int code) {
  language_code = code;
  if (version_info) {
    m_caption = to_qt(version_info->GetStringValue("ProductName"));
    show_title();
    m_ui.MainStatusBar->set_version_text(
        to_qt("Version: " + version_info->GetStringValue("FileVersion")));
  }
  if (code != 10000) store([&] { reg_write_integer(settings_key, "language", code); });
}

void T_mainForm::AviALComboBoxClick() {
  if (const int index = m_ui.AviALComboBox->currentIndex(); index > 0)
    store([&] { reg_write_integer(settings_key, "format", index); });
  else
    store([&] { reg_delete_value(settings_key, "format"); });
}

void T_mainForm::DownloadALComboBoxClick() {
  if (const int index = m_ui.DownloadALComboBox->currentIndex(); index > 0)
    store([&] { reg_write_integer(settings_key, "download", index); });
  else
    store([&] { reg_delete_value(settings_key, "download"); });
}

void T_mainForm::AdvDirectoryEdit1Change() {
  const std::string folder = to_text(m_ui.SaveAdvDirectoryEdit->text());
  if (folder != documents_folder())
    store([&] { reg_write_string(settings_key, "path", folder); });
  else
    store([&] { reg_delete_value(settings_key, "path"); });
}

void T_mainForm::ServerALEditChange() {
  store([&] { reg_write_string(settings_key, "server", to_text(m_ui.ServerALEdit->text())); });
}

void T_mainForm::PortALEditChange() {
  store([&] { reg_write_string(settings_key, "port", to_text(m_ui.PortALEdit->text())); });
}

void T_mainForm::UsernameALEditChange() {
  store([&] { reg_write_string(settings_key, "username", to_text(m_ui.UsernameALEdit->text())); });
}

void T_mainForm::PasswordALEditChange() { store_password(); }

void T_mainForm::store_password() {
  // Loading never replaces the stored password (one whose key is gone reads as empty and stays
  // as it is), except to seal one found in the clear.
  if (m_loading && !m_password_in_clear) return;
  // Keystrokes that come while the keychain is asked for its key write nothing of their own:
  // the write under way goes on until it has stored the text as it stands.
  if (m_storing_password) return;
  const QScopedValueRollback storing(m_storing_password, true);
  std::string stored;
  do {
    stored = to_text(m_ui.PasswordALEdit->text());
    store([&] { reg_write_string(settings_key, "password", stored); });
  } while (stored != to_text(m_ui.PasswordALEdit->text()));
  if (const std::string notice = take_password_notice(); !notice.empty()) show_error_box(notice);
}

void T_mainForm::store(const std::function<void()>& write) {
  // A settings folder or file that cannot be written, a full disk: the handler goes on with the
  // values as they stand in the window, so the loaded ones, the proxy too, still hold.
  try {
    write();
  } catch (const TFailure&) {
    tell_settings_unsaved();
  }
}

void T_mainForm::tell_settings_unsaved() {
  if (m_told_settings_unsaved) return;
  m_told_settings_unsaved = true;
  // After the handler that found it, so that a load or a keystroke finishes first.
  QMetaObject::invokeMethod(
      this,
      [location = reg_key_location(settings_key)] {
        show_error_box("Your settings cannot be saved: \"" + location + "\" cannot be written");
      },
      Qt::QueuedConnection);
}

void T_mainForm::ProxyALCheckBoxClick() {
  const bool use = m_ui.ProxyALCheckBox->isChecked();
  set_window_height(use ? expanded_height : collapsed_height);
  for (QLineEdit* edit :
       {m_ui.ServerALEdit, m_ui.PortALEdit, m_ui.UsernameALEdit, m_ui.PasswordALEdit})
    edit->setEnabled(use);
  if (use) {
    store([&] { reg_write_integer(settings_key, "proxy", 1); });
    store([&] { reg_write_string(settings_key, "server", to_text(m_ui.ServerALEdit->text())); });
    store([&] { reg_write_string(settings_key, "port", to_text(m_ui.PortALEdit->text())); });
    store(
        [&] { reg_write_string(settings_key, "username", to_text(m_ui.UsernameALEdit->text())); });
    store_password();
  } else {
    for (const char* name : {"proxy", "server", "port", "username", "password"})
      store([&] { reg_delete_value(settings_key, name); });
  }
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
