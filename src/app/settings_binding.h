#pragma once
// The stored settings bound to the window's controls: the first activation loads them into the
// controls, and each change the user makes is written back at once. A write that fails leaves
// the values as they stand in the window, and the user hears once a run that changes will not
// last. The proxy password is sealed with a key that is fetched as its first character is typed.

#include <QKeyEvent>
#include <QObject>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

class QCheckBox;
class QComboBox;
class QLineEdit;

namespace clipwell {

class TDirectoryEdit;

class TSettingsBinding : public QObject {
 public:
  // The controls that hold the settings.
  struct TControls {
    QComboBox* format;
    QComboBox* download;
    TDirectoryEdit* folder;
    QCheckBox* proxy;
    QLineEdit* server;
    QLineEdit* port;
    QLineEdit* username;
    QLineEdit* password;
  };
  // What the load has the window do beyond setting the controls' values, at the points where
  // the window did it itself.
  struct TWindowHooks {
    // The caption and version panel for the stored language code (10000: none).
    std::function<void(int code)> apply_language;
    // The download source was set: what follows the user's choice of it follows it too.
    std::function<void()> download_chosen;
    // No proxy is stored: the window folds its rows away.
    std::function<void()> fold_proxy;
    // The proxy box was checked and its fields hold what was stored: what the box's click does.
    std::function<void()> proxy_chosen;
  };

  // Watches the password field for the first character typed; the binding is the field's filter
  // from here on.
  TSettingsBinding(const TControls& controls, TWindowHooks window);

  // The stored settings into the controls, at the first activation: on a first start nothing is
  // created, and the save folder is the user's documents folder, as it is when the stored one
  // is gone.
  void load();

  // Each writes what its control holds now, or deletes what is the default.
  void store_language(int code);
  void store_format();
  void store_download();
  void store_folder();
  void store_server();
  void store_port();
  void store_username();
  void store_password();
  // Checked: the proxy and each of its fields are stored; unchecked: all of them are deleted.
  void store_proxy();

  // The setting that names yt-dlp, as the load found it (empty: the one on PATH); none before.
  const std::optional<std::string>& ytdlp_setting() const { return m_ytdlp_setting; }

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  bool fetch_key_at_first_character(QKeyEvent* key);
  // Runs one write or delete of the settings; a failure of it becomes the notice below.
  void store(const std::function<void()>& write);
  // That the settings cannot be saved: told once a run, whatever the cause.
  void tell_unsaved();

  TControls m_controls;
  TWindowHooks m_window;
  // The user's documents folder, fetched afresh by each load.
  std::string m_documents_path;
  std::optional<std::string> m_ytdlp_setting;
  bool m_told_unsaved = false;
  bool m_loading = false;
  bool m_password_in_clear = false;
  bool m_storing_password = false;
  bool m_key_fetched = false;
  bool m_fetching_key = false;
  std::vector<std::unique_ptr<QKeyEvent>> m_held_keys;
};

}  // namespace clipwell
