#include "app/settings_binding.h"

#include <QCheckBox>
#include <QComboBox>
#include <QCoreApplication>
#include <QDir>
#include <QLineEdit>
#include <QScopedValueRollback>
#include <QStandardPaths>
#include <filesystem>
#include <utility>

#include "app/error_box.h"
#include "app/widgets.h"
#include "settings/password.h"
#include "settings/settings_store.h"
#include "text/text.h"

namespace clipwell {

namespace {

std::string documents_folder() {
  return to_text(QDir::toNativeSeparators(
      QStandardPaths::writableLocation(QStandardPaths::DocumentsLocation)));
}

}  // namespace

TSettingsBinding::TSettingsBinding(const TControls& controls, TWindowHooks window)
    : m_controls(controls), m_window(std::move(window)) {
  // The key that seals the password is fetched as the first character is typed into the field.
  m_controls.password->installEventFilter(this);
}

void TSettingsBinding::load() {
  m_documents_path = documents_folder();
  m_ytdlp_setting = reg_read_string(settings_key, ytdlp_program_value).value_or("");
  // A fresh account may have no documents folder yet: made when it becomes the save folder, so
  // that the first job can write there. Should that fail, the job names the folder it cannot use.
  const auto use_documents_folder = [this] {
    std::error_code error;
    std::filesystem::create_directories(m_documents_path, error);
    m_controls.folder->setText(to_qt(m_documents_path));
  };
  if (!reg_key_exists(settings_key)) {
    // A first start: no setting is created, and the window keeps its height.
    m_window.apply_language(10000);
    use_documents_folder();
    return;
  }
  // Settings that can only be read still hold; the user hears once that changes will not last.
  if (!reg_key_writable(settings_key)) tell_unsaved();
  m_window.apply_language(reg_read_integer(settings_key, "language", 10000));
  // An index past the formats would leave the job without a format: it reads as AVI.
  if (const int format = reg_read_integer(settings_key, "format", 0);
      format > 0 && format < m_controls.format->count())
    m_controls.format->setCurrentIndex(format);
  if (const int download = reg_read_integer(settings_key, "download", 0); download > 0) {
    m_controls.download->setCurrentIndex(download);
    m_window.download_chosen();
  }
  const std::string path = reg_read_string(settings_key, "path").value_or("");
  std::error_code error;
  const bool folder = !path.empty() && std::filesystem::is_directory(path, error);
  if (folder)
    m_controls.folder->setText(to_qt(path));
  else
    use_documents_folder();
  if (reg_read_integer(settings_key, "proxy", 0) <= 0) {
    m_window.fold_proxy();
    return;
  }
  {
    // Its handler runs below, once the fields hold what was stored.
    const QSignalBlocker loading_box(m_controls.proxy);
    m_controls.proxy->setChecked(true);
  }
  m_password_in_clear = reg_password_in_clear(settings_key);
  const QScopedValueRollback loading(m_loading, true);
  for (const auto& [name, edit] :
       {std::pair{"server", m_controls.server}, std::pair{"port", m_controls.port},
        std::pair{"username", m_controls.username}, std::pair{"password", m_controls.password}})
    if (const std::string text = reg_read_string(settings_key, name).value_or(""); !text.empty())
      edit->setText(to_qt(text));
  // A stored password that cannot be unsealed is said now, once, not at the first keystroke.
  if (const std::string notice = take_password_notice(); !notice.empty())
    QMetaObject::invokeMethod(
        this, [notice] { show_error_box(notice); }, Qt::QueuedConnection);
  m_window.proxy_chosen();
}

void TSettingsBinding::store_language(int code) {
  if (code != 10000) store([&] { reg_write_integer(settings_key, "language", code); });
}

void TSettingsBinding::store_format() {
  if (const int index = m_controls.format->currentIndex(); index > 0)
    store([&] { reg_write_integer(settings_key, "format", index); });
  else
    store([&] { reg_delete_value(settings_key, "format"); });
}

void TSettingsBinding::store_download() {
  if (const int index = m_controls.download->currentIndex(); index > 0)
    store([&] { reg_write_integer(settings_key, "download", index); });
  else
    store([&] { reg_delete_value(settings_key, "download"); });
}

void TSettingsBinding::store_folder() {
  const std::string folder = to_text(m_controls.folder->text());
  if (folder != documents_folder())
    store([&] { reg_write_string(settings_key, "path", folder); });
  else
    store([&] { reg_delete_value(settings_key, "path"); });
}

void TSettingsBinding::store_server() {
  store([&] { reg_write_string(settings_key, "server", to_text(m_controls.server->text())); });
}

void TSettingsBinding::store_port() {
  store([&] { reg_write_string(settings_key, "port", to_text(m_controls.port->text())); });
}

void TSettingsBinding::store_username() {
  store([&] { reg_write_string(settings_key, "username", to_text(m_controls.username->text())); });
}

void TSettingsBinding::store_password() {
  // Loading never replaces the stored password (one whose key is gone reads as empty and stays
  // as it is), except to seal one found in the clear.
  if (m_loading && !m_password_in_clear) return;
  // Keystrokes that come while the keychain is asked for its key write nothing of their own:
  // the write under way goes on until it has stored the text as it stands.
  if (m_storing_password) return;
  const QScopedValueRollback storing(m_storing_password, true);
  std::string stored;
  do {
    stored = to_text(m_controls.password->text());
    store([&] { reg_write_string(settings_key, "password", stored); });
  } while (stored != to_text(m_controls.password->text()));
  if (const std::string notice = take_password_notice(); !notice.empty()) show_error_box(notice);
}

void TSettingsBinding::store_proxy() {
  if (m_controls.proxy->isChecked()) {
    store([&] { reg_write_integer(settings_key, "proxy", 1); });
    store_server();
    store_port();
    store_username();
    store_password();
  } else {
    for (const char* name : {"proxy", "server", "port", "username", "password"})
      store([&] { reg_delete_value(settings_key, name); });
  }
}

void TSettingsBinding::store(const std::function<void()>& write) {
  // A settings folder or file that cannot be written, a full disk: the handler goes on with the
  // values as they stand in the window, so the loaded ones, the proxy too, still hold.
  try {
    write();
  } catch (const TFailure&) {
    tell_unsaved();
  }
}

void TSettingsBinding::tell_unsaved() {
  if (m_told_unsaved) return;
  m_told_unsaved = true;
  // After the handler that found it, so that a load or a keystroke finishes first.
  QMetaObject::invokeMethod(
      this,
      [location = reg_key_location(settings_key)] {
        show_error_box("Your settings cannot be saved: \"" + location + "\" cannot be written");
      },
      Qt::QueuedConnection);
}

bool TSettingsBinding::eventFilter(QObject* watched, QEvent* event) {
  if (watched == m_controls.password && event->type() == QEvent::KeyPress)
    return fetch_key_at_first_character(static_cast<QKeyEvent*>(event));
  return QObject::eventFilter(watched, event);
}

// A desktop keychain may put up its own prompt the first time it is asked (a new keyring wants
// a password). It is asked when the first character is typed, never when the focus only passes
// through the field. Its answer takes turns of the event loop, in which the user types on: every
// key that comes meanwhile is held, and the first and the held ones reach the field in their
// order once the key is in hand. True when the key press is held.
bool TSettingsBinding::fetch_key_at_first_character(QKeyEvent* key) {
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
    QCoreApplication::sendEvent(m_controls.password, press.get());
  return true;
}

}  // namespace clipwell
