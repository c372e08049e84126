#include "settings/password.h"

#include <sodium.h>
#include <sys/stat.h>

#include <qt6keychain/keychain.h>
#include <QDir>
#include <QEventLoop>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>
#include <QStandardPaths>
#include <array>
#include <optional>
#include <utility>

#include "text/text.h"

namespace clipwell {

namespace {

constexpr std::string_view marker = "sodium1:";
constexpr const char* keychain_service = "clipwell";
constexpr const char* keychain_entry = "proxy-password-key";
using TKey = std::array<unsigned char, crypto_secretbox_KEYBYTES>;

void ensure_sodium() {
  static const bool ready = sodium_init() >= 0;
  if (!ready) throw TFailure("The password protection could not be initialised");
}

// The keychain refused this run (its prompt was cancelled, access was denied, no backend): it is
// not asked again, so that its prompt never comes back at each keystroke.
bool& keychain_refused() {
  static bool refused = false;
  return refused;
}

// The desktop's secret store answers only within a desktop session.
bool keychain_reachable() {
  return !keychain_refused() && qEnvironmentVariableIsSet("DBUS_SESSION_BUS_ADDRESS");
}

template <typename TJob>
bool run_keychain_job(TJob& job) {
  job.setAutoDelete(false);
  job.setKey(keychain_entry);
  QEventLoop loop;
  QObject::connect(&job, &QKeychain::Job::finished, &loop, &QEventLoop::quit);
  job.start();
  loop.exec();
  // A keychain that simply holds no key yet is asked to store one; any other failure is a refusal.
  if (job.error() != QKeychain::NoError && job.error() != QKeychain::EntryNotFound)
    keychain_refused() = true;
  return job.error() == QKeychain::NoError;
}

std::optional<TKey> to_key(const QByteArray& bytes) {
  if (bytes.size() != static_cast<qsizetype>(sizeof(TKey))) return std::nullopt;
  TKey key;
  std::copy(bytes.begin(), bytes.end(), key.begin());
  return key;
}

QString key_file_path() {
  return QStandardPaths::writableLocation(QStandardPaths::AppDataLocation) + "/password.key";
}

// The keychain's answer takes a turn of the event loop, in which the user may type on: it is
// asked once per run, and its key kept.
std::optional<TKey>& keychain_key() {
  static std::optional<TKey> key;
  return key;
}

// What the user should hear once: the key file was damaged and has been replaced, or a stored
// password could not be unsealed.
std::string& notice() {
  static std::string text;
  return text;
}

bool& told_unreadable() {
  static bool told = false;
  return told;
}

std::optional<TKey> stored_key() {
  if (keychain_reachable()) {
    if (keychain_key()) return keychain_key();
    QKeychain::ReadPasswordJob job(keychain_service);
    if (run_keychain_job(job))
      if (auto key = to_key(job.binaryData())) return keychain_key() = key;
  }
  QFile file(key_file_path());
  if (file.open(QIODevice::ReadOnly)) return to_key(file.readAll());
  return std::nullopt;
}

TKey new_key() {
  TKey key;
  crypto_secretbox_keygen(key.data());
  const QByteArray bytes(reinterpret_cast<const char*>(key.data()),
                         static_cast<qsizetype>(key.size()));
  if (keychain_reachable()) {
    QKeychain::WritePasswordJob job(keychain_service);
    job.setBinaryData(bytes);
    if (run_keychain_job(job)) return *(keychain_key() = key);
  }
  // Owner-only from its first byte (a temporary file is made so), and put in place whole: a key
  // file of the wrong size is replaced, never written into.
  const QString path = key_file_path();
  QDir().mkpath(QFileInfo(path).path());
  ::chmod(QFile::encodeName(QFileInfo(path).path()).constData(), 0700);
  const bool damaged = QFile::exists(path);
  QSaveFile file(path);
  if (!file.open(QIODevice::WriteOnly) ||
      !file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner) ||
      file.write(bytes) != bytes.size() || !file.commit())
    throw TFailure("Failed to set data for 'password'");
  if (damaged && !told_unreadable())
    notice() =
        "The key that protects the stored proxy password was damaged and has been replaced; "
        "the password as typed now is stored with the new key";
  return key;
}

// A sealed password that cannot be opened reads as none, and the user hears of it once; the key
// that replaces a damaged one later then goes without a second word.
std::string unreadable() {
  if (!told_unreadable()) {
    told_unreadable() = true;
    notice() =
        "The stored proxy password cannot be read, as the key that protected it is gone or "
        "damaged; type the password again";
  }
  return {};
}

}  // namespace

bool is_protected_password(std::string_view stored) { return stored.starts_with(marker); }

std::string take_password_notice() { return std::exchange(notice(), {}); }

void fetch_password_key() {
  ensure_sodium();
  if (!stored_key()) new_key();
}

std::string protect_password(std::string_view clear) {
  if (clear.empty()) return {};
  ensure_sodium();
  std::optional<TKey> key = stored_key();
  if (!key) key = new_key();
  std::string sealed(crypto_secretbox_NONCEBYTES + crypto_secretbox_MACBYTES + clear.size(), '\0');
  auto* nonce = reinterpret_cast<unsigned char*>(sealed.data());
  randombytes_buf(nonce, crypto_secretbox_NONCEBYTES);
  crypto_secretbox_easy(nonce + crypto_secretbox_NONCEBYTES,
                        reinterpret_cast<const unsigned char*>(clear.data()), clear.size(), nonce,
                        key->data());
  return std::string(marker) +
         QByteArray(sealed.data(), static_cast<qsizetype>(sealed.size())).toBase64().toStdString();
}

std::string unprotect_password(std::string_view stored) {
  if (!is_protected_password(stored)) return std::string(stored);
  ensure_sodium();
  const std::optional<TKey> key = stored_key();
  const QByteArray sealed = QByteArray::fromBase64(QByteArray(
      stored.data() + marker.size(), static_cast<qsizetype>(stored.size() - marker.size())));
  if (!key || sealed.size() <
                  static_cast<qsizetype>(crypto_secretbox_NONCEBYTES + crypto_secretbox_MACBYTES))
    return unreadable();
  const auto* nonce = reinterpret_cast<const unsigned char*>(sealed.constData());
  const auto* box = nonce + crypto_secretbox_NONCEBYTES;
  const std::size_t box_size =
      static_cast<std::size_t>(sealed.size()) - crypto_secretbox_NONCEBYTES;
  std::string clear(box_size - crypto_secretbox_MACBYTES, '\0');
  if (crypto_secretbox_open_easy(reinterpret_cast<unsigned char*>(clear.data()), box, box_size,
                                 nonce, key->data()) != 0)
    return unreadable();
  return clear;
}

}  // namespace clipwell
