#include "app/main_unit.h"

#include <QCloseEvent>
#include <QCoreApplication>
#include <QDesktopServices>
#include <QDir>
#include <QEvent>
#include <QFontDatabase>
#include <QMessageBox>
#include <QScreen>
#include <QStandardPaths>
#include <QUrl>
#include <filesystem>

#include "app/error_box.h"
#include "resolve/endpoints.h"
#include "resolve/link.h"
#include "settings/settings_store.h"

namespace clipwell {

T_mainForm* _mainForm = nullptr;

void name_application() {
  QCoreApplication::setOrganizationName("tarnwick");
  QCoreApplication::setApplicationName("clipwell");
}

namespace {

const QColor sky_blue(166, 202, 240);

QFont tahoma(int pixel_size, bool bold = false, bool underline = false) {
  QFont font("Tahoma");
  font.setPixelSize(pixel_size);
  font.setBold(bold);
  font.setUnderline(underline);
  return font;
}

// 8 point at 96 dots per inch is a character height of 11 pixels; "Tahoma 7" is 9.
const int points_8 = 11;
const int tahoma_7 = 9;

template <typename TControl>
TControl* place(TControl* control, const char* name, int left, int top, int width, int height) {
  control->setObjectName(name);
  control->setGeometry(left, top, width, height);
  return control;
}

QLabel* markup_label(QWidget* parent, const char* name, const QString& text, int left, int top,
                     int width, int height, int pixel_size = points_8) {
  auto* label = place(new QLabel(text, parent), name, left, top, width, height);
  label->setTextFormat(Qt::RichText);
  label->setFont(tahoma(pixel_size));
  return label;
}

TLinkLabel* link_label(QWidget* parent, const char* name, const QString& text, int left, int top,
                       int width, int height, const QColor& colour = Qt::black) {
  auto* label = place(new TLinkLabel(text, parent), name, left, top, width, height);
  label->setFont(tahoma(points_8, true, true));
  QPalette palette = label->palette();
  palette.setColor(QPalette::WindowText, colour);
  label->setPalette(palette);
  return label;
}

QLineEdit* line_edit(QWidget* parent, const char* name, int left, int top, int width, int height) {
  auto* edit = place(new QLineEdit(parent), name, left, top, width, height);
  edit->setEnabled(false);
  return edit;
}

// The window asks for Tahoma and MS Sans Serif by name. Debian's Wine fonts have their metrics but
// live outside the font path, so they are registered here when present; otherwise Qt picks the
// nearest face.
void add_window_fonts() {
  static const bool added = [] {
    for (const char* file : {"tahoma.ttf", "tahomabd.ttf", "ms_sans_serif.ttf"})
      QFontDatabase::addApplicationFont(QString("/usr/share/wine/fonts/") + file);
    return true;
  }();
  (void)added;
}

std::string documents_folder() {
  return to_text(QDir::toNativeSeparators(
      QStandardPaths::writableLocation(QStandardPaths::DocumentsLocation)));
}

// Opens an address with the desktop's default handler; failures stay silent.
void open_address(const QUrl& address) { QDesktopServices::openUrl(address); }

}  // namespace

T_mainForm::T_mainForm(QWidget* parent) : QWidget(parent) {
  setObjectName("_mainForm");
  setWindowTitle("_mainForm");
  add_window_fonts();
  // A frame that resizes and minimises but offers no maximise button.
  setWindowFlags(Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint |
                 Qt::WindowSystemMenuHint | Qt::WindowMinimizeButtonHint |
                 Qt::WindowCloseButtonHint);
  QFont font("MS Sans Serif");
  font.setPixelSize(points_8);
  setFont(font);
  QPalette palette = this->palette();
  palette.setColor(QPalette::Window, Qt::white);
  setPalette(palette);
  setAutoFillBackground(true);
  create_controls();
  resize(outer_width - frame_width, expanded_height - frame_height);
  arrange();
  bind_events();
  guard([this] { FormCreate(); });
}

void T_mainForm::create_controls() {
  MainStatusBar = new TStatusBar(this);
  StopButton = place(new QToolButton(MainStatusBar), "StopButton", 410, 2, 20, 17);
  QIcon stop_icon(":/stop.png");
  stop_icon.addPixmap(QPixmap(":/stop_disabled.png"), QIcon::Disabled);
  StopButton->setIcon(stop_icon);
  StopButton->setIconSize({16, 16});
  StopButton->setAutoRepeat(true);
  StopButton->setAutoRaise(true);
  StopButton->setToolTip("Stop");
  StopButton->setFocusPolicy(Qt::NoFocus);
  StopButton->setEnabled(false);

  Panel1 = new QWidget(this);
  Panel1->setObjectName("Panel1");
  QPalette sky = Panel1->palette();
  sky.setColor(QPalette::Window, sky_blue);
  Panel1->setPalette(sky);
  Panel1->setAutoFillBackground(true);
  QWidget* p = Panel1;

  LogoImage = place(new QLabel(p), "LogoImage", 9, 8, 205, 50);
  LogoImage->setPixmap(QPixmap(":/logo.png"));
  LogoImage->resize(LogoImage->pixmap().size());

  SiteLabel = link_label(p, "SiteLabel", "www.clipwell.example", 291, 16, 143, 13);
  Label1 = link_label(p, "Label1", "Online video grabber", 306, 33, 117, 13);
  Label1->setToolTip(grabber_address);
  Label2 = link_label(p, "Label2", "Get Full Version", 318, 49, 87, 13, Qt::red);
  Label2->setToolTip(grabber_address);

  SaveToHTMLabel = markup_label(p, "SaveToHTMLabel", "Save To:", 5, 95, 50, 17);
  SaveAdvDirectoryEdit = place(new TDirectoryEdit(p), "SaveAdvDirectoryEdit", 55, 91, 400, 19);
  OpenLabel = link_label(p, "OpenLabel", "Open ...", 473, 92, 41, 13);
  SaveAsHTMLabel = markup_label(p, "SaveAsHTMLabel", "Save As:", 5, 120, 50, 17);
  AviALComboBox = place(new QComboBox(p), "AviALComboBox", 57, 116, 145, 21);
  AviALComboBox->addItems({"AVI", "MPEG", "FLV", "WMV"});
  DownloadHTMLabel = markup_label(p, "DownloadHTMLabel", "Download From:", 220, 120, 86, 17);
  DownloadALComboBox = place(new QComboBox(p), "DownloadALComboBox", 311, 116, 145, 21);
  DownloadALComboBox->addItem("Auto");

  ExampleHTMLabel = markup_label(p, "ExampleHTMLabel", "Example:", 57, 147, 41, 17, tahoma_7);
  ExampleMemo = place(new QLineEdit(p), "ExampleMemo", 103, 147, 323, 14);
  ExampleMemo->setReadOnly(true);
  ExampleMemo->setFrame(false);
  ExampleMemo->setFont(tahoma(tahoma_7));
  ExampleMemo->setFocusPolicy(Qt::NoFocus);
  ExampleMemo->setStyleSheet("QLineEdit { background: rgb(166, 202, 240); border: none; }");
  ExampleMemo->setText(to_qt(youtube_example_link));

  LinkHTMLabel = markup_label(p, "LinkHTMLabel", "Link:", 17, 163, 32, 17);
  LinkAdvEdit = place(new QLineEdit(p), "LinkAdvEdit", 56, 161, 344, 19);
  LinkAdvEdit->setMaxLength(255);
  LinkAdvEdit->setFont(tahoma(points_8));
  LinkAdvEdit->setStyleSheet(
      "QLineEdit { border: 1px solid gray; } QLineEdit:disabled { background: white; }");

  StartAdvToolButton = place(new QToolButton(p), "StartAdvToolButton", 409, 161, 112, 19);
  StartAdvToolButton->setText("Start");
  StartAdvToolButton->setFont(tahoma(points_8, true));
  StartAdvToolButton->setCursor(Qt::PointingHandCursor);
  StartAdvToolButton->setFocusPolicy(Qt::NoFocus);
  StartAdvToolButton->setStyleSheet(
      "QToolButton { color: black; background: white; border: 1px solid black; }"
      "QToolButton:hover, QToolButton:pressed { background: qlineargradient(x1:0, y1:0, x2:0, "
      "y2:1, stop:0 white, stop:1 rgb(254, 196, 196)); }"
      "QToolButton:disabled { color: gray; }");

  ProxyALCheckBox = place(new QCheckBox("Use HTTP proxy", p), "ProxyALCheckBox", 15, 209, 112, 17);
  QFont proxy_font = font();
  proxy_font.setBold(true);
  ProxyALCheckBox->setFont(proxy_font);
  ProxyALCheckBox->adjustSize();
  NoteHTMLabel = markup_label(
      p, "NoteHTMLabel",
      "<b>Note:</b> if you get audio but no video, you might be missing an video codec ", 174, 211,
      363, 17);

  ServerALStaticText = place(new QLabel("Server", p), "ServerALStaticText", 15, 240, 33, 15);
  ServerALEdit = line_edit(p, "ServerALEdit", 60, 240, 166, 19);
  PortALStaticText = place(new QLabel("Port", p), "PortALStaticText", 233, 241, 21, 15);
  PortALEdit = line_edit(p, "PortALEdit", 264, 240, 41, 19);
  UsernameALStaticText = place(new QLabel("Username", p), "UsernameALStaticText", 15, 270, 50, 15);
  UsernameALEdit = line_edit(p, "UsernameALEdit", 75, 267, 101, 19);
  PassALStaticText = place(new QLabel("Password", p), "PassALStaticText", 185, 270, 48, 15);
  PasswordALEdit = line_edit(p, "PasswordALEdit", 245, 267, 101, 19);
  PasswordALEdit->setEchoMode(QLineEdit::Password);

  // Keyboard focus order within the panel; every other control takes no focus.
  for (QWidget* label : p->findChildren<QLabel*>()) label->setFocusPolicy(Qt::NoFocus);
  QWidget* const order[] = {LinkAdvEdit,    AviALComboBox,      ProxyALCheckBox,
                            ServerALEdit,   PortALEdit,         UsernameALEdit,
                            PasswordALEdit, DownloadALComboBox, SaveAdvDirectoryEdit};
  for (std::size_t i = 0; i + 1 < std::size(order); ++i) setTabOrder(order[i], order[i + 1]);
  for (QWidget* control : order) control->setFocusPolicy(Qt::StrongFocus);
  SaveAdvDirectoryEdit->edit()->setFocusPolicy(Qt::StrongFocus);
  LinkAdvEdit->setFocus();
}

void T_mainForm::bind_events() {
  const auto bind = [this](auto* control, auto signal, void (T_mainForm::*handler)()) {
    connect(control, signal, this,
            [this, handler] { guard([this, handler] { (this->*handler)(); }); });
  };
  bind(StopButton, &QToolButton::clicked, &T_mainForm::StopButtonClick);
  bind(SiteLabel, &TLinkLabel::clicked, &T_mainForm::SiteLabelClick);
  bind(Label1, &TLinkLabel::clicked, &T_mainForm::Label1Click);
  bind(Label2, &TLinkLabel::clicked, &T_mainForm::Label2Click);
  bind(OpenLabel, &TLinkLabel::clicked, &T_mainForm::OpenLabelClick);
  // A list's handlers run for the user's choice only, never when the load sets its index.
  bind(DownloadALComboBox, &QComboBox::activated, &T_mainForm::DownloadALComboBoxChange);
  bind(DownloadALComboBox, &QComboBox::activated, &T_mainForm::DownloadALComboBoxClick);
  bind(AviALComboBox, &QComboBox::activated, &T_mainForm::AviALComboBoxClick);
  bind(SaveAdvDirectoryEdit, &TDirectoryEdit::changed, &T_mainForm::AdvDirectoryEdit1Change);
  bind(ServerALEdit, &QLineEdit::textChanged, &T_mainForm::ServerALEditChange);
  bind(PortALEdit, &QLineEdit::textChanged, &T_mainForm::PortALEditChange);
  bind(UsernameALEdit, &QLineEdit::textChanged, &T_mainForm::UsernameALEditChange);
  bind(PasswordALEdit, &QLineEdit::textChanged, &T_mainForm::PasswordALEditChange);
  bind(ProxyALCheckBox, &QCheckBox::clicked, &T_mainForm::ProxyALCheckBoxClick);
  bind(StartAdvToolButton, &QToolButton::clicked, &T_mainForm::StartAdvToolButtonClick);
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
  Panel1->setGeometry(0, 0, width(), height() - bar);
  MainStatusBar->setGeometry(0, height() - bar, width(), bar);
}

void T_mainForm::changeEvent(QEvent* event) {
  // The window cannot be maximised, whichever way the desktop asks for it.
  if (event->type() == QEvent::WindowStateChange && (windowState() & Qt::WindowMaximized))
    setWindowState(windowState() & ~Qt::WindowMaximized);
  QWidget::changeEvent(event);
}

void T_mainForm::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  if (m_shown) return;
  m_shown = true;
  // Centred and focused at the first showing, which not every desktop does for a new window;
  // the first activation loads the settings.
  if (screen()) move(screen()->availableGeometry().center() - rect().center());
  activateWindow();
}

void T_mainForm::closeEvent(QCloseEvent* event) {
  // A close during a job takes effect once the job has returned.
  if (m_running_jobs > 0) {
    m_close_pending = true;
    event->ignore();
    return;
  }
  QWidget::closeEvent(event);
}

bool T_mainForm::event(QEvent* event) {
  // Boxes and dialogs hand the focus back without a new first activation: the load runs once.
  if (event->type() == QEvent::WindowActivate && !m_activated) {
    m_activated = true;
    guard([this] { FormActivate(); });
  }
  return QWidget::event(event);
}

void T_mainForm::FormActivate() {
  my_documents_path = documents_folder();
  if (!reg_key_exists(settings_key)) {
    // A first start: nothing is created, and the window keeps its height.
    apply_language(10000);
    SaveAdvDirectoryEdit->setText(to_qt(my_documents_path));
    return;
  }
  language_code = reg_read_integer(settings_key, "language", 10000);
  apply_language(language_code);
  if (const int format = reg_read_integer(settings_key, "format", 0); format > 0)
    AviALComboBox->setCurrentIndex(format);
  if (const int download = reg_read_integer(settings_key, "download", 0); download > 0) {
    DownloadALComboBox->setCurrentIndex(download);
    DownloadALComboBoxChange();
  }
  const std::string path = reg_read_string(settings_key, "path").value_or("");
  std::error_code error;
  const bool folder = !path.empty() && std::filesystem::is_directory(path, error);
  SaveAdvDirectoryEdit->setText(to_qt(folder ? path : my_documents_path));
  if (reg_read_integer(settings_key, "proxy", 0) <= 0) {
    set_window_height(collapsed_height);
    return;
  }
  ProxyALCheckBox->setChecked(true);
  for (const auto& [name, edit] :
       {std::pair{"server", ServerALEdit}, std::pair{"port", PortALEdit},
        std::pair{"username", UsernameALEdit}, std::pair{"password", PasswordALEdit}})
    if (const std::string text = reg_read_string(settings_key, name).value_or(""); !text.empty())
      edit->setText(to_qt(text));
  ProxyALCheckBoxClick();
}

void T_mainForm::apply_language(int code) {
  language_code = code;
  if (version_info) {
    setWindowTitle(to_qt(version_info->GetStringValue("ProductName")));
    MainStatusBar->version_panel()->setText(
        to_qt("Version: " + version_info->GetStringValue("FileVersion")));
  }
  if (code != 10000) reg_write_integer(settings_key, "language", code);
}

void T_mainForm::AviALComboBoxClick() {
  if (const int index = AviALComboBox->currentIndex(); index > 0)
    reg_write_integer(settings_key, "format", index);
  else
    reg_delete_value(settings_key, "format");
}

void T_mainForm::DownloadALComboBoxClick() {
  if (const int index = DownloadALComboBox->currentIndex(); index > 0)
    reg_write_integer(settings_key, "download", index);
  else
    reg_delete_value(settings_key, "download");
}

void T_mainForm::AdvDirectoryEdit1Change() {
  const std::string folder = to_text(SaveAdvDirectoryEdit->text());
  if (folder != documents_folder())
    reg_write_string(settings_key, "path", folder);
  else
    reg_delete_value(settings_key, "path");
}

// Bound to no event; the same as AdvDirectoryEdit1Change.
void T_mainForm::SaveAdvDirectoryEditChange() { AdvDirectoryEdit1Change(); }

void T_mainForm::ServerALEditChange() {
  reg_write_string(settings_key, "server", to_text(ServerALEdit->text()));
}

void T_mainForm::PortALEditChange() {
  reg_write_string(settings_key, "port", to_text(PortALEdit->text()));
}

void T_mainForm::UsernameALEditChange() {
  reg_write_string(settings_key, "username", to_text(UsernameALEdit->text()));
}

void T_mainForm::PasswordALEditChange() {
  reg_write_string(settings_key, "password", to_text(PasswordALEdit->text()));
}

void T_mainForm::ProxyALCheckBoxClick() {
  const bool use = ProxyALCheckBox->isChecked();
  set_window_height(use ? expanded_height : collapsed_height);
  for (QLineEdit* edit : {ServerALEdit, PortALEdit, UsernameALEdit, PasswordALEdit})
    edit->setEnabled(use);
  if (use) {
    reg_write_integer(settings_key, "proxy", 1);
    reg_write_string(settings_key, "server", to_text(ServerALEdit->text()));
    reg_write_string(settings_key, "port", to_text(PortALEdit->text()));
    reg_write_string(settings_key, "username", to_text(UsernameALEdit->text()));
    reg_write_string(settings_key, "password", to_text(PasswordALEdit->text()));
  } else {
    for (const char* name : {"proxy", "server", "port", "username", "password"})
      reg_delete_value(settings_key, name);
  }
}

void T_mainForm::FormCreate() {
  version_info = std::make_unique<TVersionInfo>();
  ExampleMemo->clear();
  ExampleMemo->setText(to_qt(youtube_example_link));
}

void T_mainForm::DownloadALComboBoxChange() {
  const bool google = DownloadALComboBox->currentIndex() == 2;
  ExampleMemo->setText(to_qt(google ? google_video_example_link : youtube_example_link));
}

std::array<QWidget*, 11> T_mainForm::job_inputs() const {
  return {StartAdvToolButton, SaveAdvDirectoryEdit, OpenLabel,       AviALComboBox,
          LinkAdvEdit,        DownloadALComboBox,   ProxyALCheckBox, ServerALEdit,
          PortALEdit,         UsernameALEdit,       PasswordALEdit};
}

void T_mainForm::disable_all() {
  StopButton->setEnabled(true);
  for (QWidget* control : job_inputs()) control->setEnabled(false);
}

void T_mainForm::enable_all() {
  StopButton->setEnabled(false);
  for (QWidget* control : job_inputs()) control->setEnabled(true);
}

TProxyInputs T_mainForm::proxy_inputs() const {
  return {ProxyALCheckBox->isChecked(), to_text(ServerALEdit->text()), to_text(PortALEdit->text()),
          to_text(UsernameALEdit->text()), to_text(PasswordALEdit->text())};
}

void T_mainForm::SiteLabelClick() { open_address(QUrl(site_address)); }
void T_mainForm::Label1Click() { open_address(QUrl(grabber_address)); }
void T_mainForm::Label2Click() { open_address(QUrl(full_version_address)); }

void T_mainForm::OpenLabelClick() {
  const QString folder = SaveAdvDirectoryEdit->text();
  if (!folder.isEmpty() && QDir(folder).exists()) open_address(QUrl::fromLocalFile(folder));
}

void T_mainForm::StartAdvToolButtonClick() {
  struct TRunning {
    T_mainForm& form;
    explicit TRunning(T_mainForm& f) : form(f) { ++form.m_running_jobs; }
    ~TRunning() {
      if (--form.m_running_jobs == 0 && form.m_close_pending)
        QMetaObject::invokeMethod(&form, &QWidget::close, Qt::QueuedConnection);
    }
  } running(*this);
  run_download_job(*this, m_progress, endpoints);
}

void T_mainForm::StopButtonClick() { m_progress.stop_requested = true; }

std::string T_mainForm::link_text() const { return to_text(LinkAdvEdit->text()); }
std::string T_mainForm::save_folder() const { return to_text(SaveAdvDirectoryEdit->text()); }
int T_mainForm::format_index() const { return AviALComboBox->currentIndex(); }

void T_mainForm::set_progress_position(int position) {
  MainStatusBar->gauge()->set_position(position);
}

void T_mainForm::set_progress_maximum(int maximum) { MainStatusBar->gauge()->set_maximum(maximum); }

void T_mainForm::show_link_error(const std::string& message) {
  QMessageBox box(QMessageBox::Critical, "Error", to_qt(message), QMessageBox::Ok, this);
  box.exec();
}

bool T_mainForm::ask_overwrite() {
  // Closing the box by its close button goes on, as Yes does; only No (or Escape) refuses.
  class TQuestionBox : public QMessageBox {
   public:
    using QMessageBox::QMessageBox;

   protected:
    void closeEvent(QCloseEvent* event) override { QDialog::closeEvent(event); }
  } box(QMessageBox::Information, "Information", overwrite_question,
        QMessageBox::Yes | QMessageBox::No, this);
  box.setDefaultButton(QMessageBox::Yes);
  box.setEscapeButton(QMessageBox::No);
  box.exec();
  return box.clickedButton() != box.button(QMessageBox::No);
}

void T_mainForm::show_progress(int position, const std::string& size_text) {
  MainStatusBar->gauge()->set_position(position);
  MainStatusBar->size_panel()->setText(to_qt(size_text));
  MainStatusBar->repaint();
}

void T_mainForm::pump() { QCoreApplication::processEvents(); }

}  // namespace clipwell
