/*
 * Keeps settings as strings in a per-user QSettings store that is opened afresh for each call, so
 * no state is shared between calls. Writes meet in write_value and typed reads in reg_read_string;
 * the value "password" passes through protect_password on its way in and unprotect_password on its
 * way out. Failures are thrown as TFailure, but a store that can only be read is left alone
 * silently.
 */
#include "settings/settings_store.h"

#include <QFile>
#include <QFileInfo>
#include <QSettings>
#include <memory>

#include "settings/password.h"
#include "text/text.h"

namespace clipwell {

namespace {

constexpr std::string_view password_value = "password";

// "\SOFTWARE\<organisation>\<application>\" names the per-user store of that organisation and
// application: the same registry key on Windows, a file in the configuration folder elsewhere.
std::unique_ptr<QSettings> open_store(std::string_view key) {
  QStringList parts =
      QString::fromLatin1(key.data(), static_cast<int>(key.size())).split('\\', Qt::SkipEmptyParts);
  // The last two parts count, whatever stands before them: "\SOFTWARE\tarnwick\clipwell\" splits
  // into three, giving application "clipwell" and organisation "tarnwick".
  const QString application = parts.value(parts.size() - 1);
  const QString organisation = parts.value(parts.size() - 2);
  return std::make_unique<QSettings>(QSettings::NativeFormat, QSettings::UserScope, organisation,
                                     application);
}

QString name_of(std::string_view name) {
  return QString::fromLatin1(name.data(), static_cast<int>(name.size()));
}

// A settings file that is there but cannot be written (made read-only on purpose, say).
bool read_only(const QSettings& store) {
  // A file that does not exist yet is not read-only, so a first write goes on to create it.
  return QFileInfo(store.fileName()).isFile() && !store.isWritable();
}

void write_value(std::string_view key, std::string_view name, const std::string& text) {
  const auto store = open_store(key);
  if (read_only(*store)) return;
  // Asked before the sync, which may create the file; afterwards a key that could not be created
  // would look the same as a value that could not be set.
  const bool existed = QFile::exists(store->fileName());
  store->setValue(name_of(name), QString::fromLocal8Bit(text));
  // setValue only changes the copy in memory; the status tells of a failed write only after the
  // sync.
  store->sync();
  if (store->status() == QSettings::NoError) return;
  if (!existed && !QFile::exists(store->fileName()))
    throw TFailure("Failed to create key " + std::string(key));
  throw TFailure("Failed to set data for '" + std::string(name) + "'");
}

}  // namespace

void reg_write_integer(std::string_view key, std::string_view name, int value) {
  write_value(key, name, std::to_string(value));
}

void reg_write_string(std::string_view key, std::string_view name, std::string_view text) {
  if (name != password_value) return write_value(key, name, std::string(text));
  if (const std::optional<std::string> sealed = protect_password(text))
    write_value(key, name, *sealed);
}

void reg_delete_value(std::string_view key, std::string_view name) {
  const auto store = open_store(key);
  // Leaving before the sync when there is nothing to remove keeps a missing file from being
  // created.
  if (!QFile::exists(store->fileName()) || read_only(*store) || !store->contains(name_of(name)))
    return;
  store->remove(name_of(name));
  store->sync();
  if (store->status() != QSettings::NoError)
    throw TFailure("Failed to delete '" + std::string(name) + "'");
}

bool reg_key_exists(std::string_view key) {
  const auto store = open_store(key);
  return QFileInfo(store->fileName()).isFile();
}

bool reg_key_writable(std::string_view key) { return !read_only(*open_store(key)); }

std::string reg_key_location(std::string_view key) {
  return open_store(key)->fileName().toLocal8Bit().toStdString();
}

// Reads the store directly, as reg_read_string would unseal the password and might make the
// keychain prompt. An empty password does not count as one in the clear, since it is stored empty
// anyway.
bool reg_password_in_clear(std::string_view key) {
  const QVariant value = open_store(key)->value(name_of(password_value));
  const std::string text = value.toString().toLocal8Bit().toStdString();
  return value.typeId() == QMetaType::QString && !text.empty() && !is_protected_password(text);
}

std::optional<std::string> reg_read_string(std::string_view key, std::string_view name) {
  const auto store = open_store(key);
  const QVariant value = store->value(name_of(name));
  if (!value.isValid()) return std::nullopt;
  // In a settings file edited by hand, an unquoted comma makes QSettings return a list, which ends
  // here.
  if (value.typeId() != QMetaType::QString)
    throw TFailure("Invalid data type for '" + std::string(name) + "'");
  const std::string text = value.toString().toLocal8Bit().toStdString();
  return name == password_value ? unprotect_password(text) : text;
}

// The fallback covers a missing or unreadable number, but a value of the wrong type still throws.
int reg_read_integer(std::string_view key, std::string_view name, int fallback) {
  const std::optional<std::string> text = reg_read_string(key, name);
  return text ? text_to_int_or(*text, fallback) : fallback;
}

}  // namespace clipwell
