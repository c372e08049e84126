#include "settings/password.h"

#include <sodium.h>
#include <sys/stat.h>

#include <qt6keychain/keychain.h>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusMetaType>
#include <QDBusObjectPath>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QDir>
#include <QEventLoop>
#include <QFile>
#include <QFileInfo>
#include <QList>
#include <QMap>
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

// The keychain is absent or out of order this run (no session bus, no secret service, no
// backend): it is not asked again, and the key file serves, without a word.
bool& keychain_refused() {
  static bool refused = false;
  return refused;
}

// The user cancelled the keychain's prompt, and so declined to let a secret be kept: for the rest
// of this run the password is kept in the window only, neither in the keychain nor through the key
// file, and the keychain is not asked again, so that its prompt never comes back.
bool& keychain_declined() {
  static bool declined = false;
  return declined;
}

// The desktop's secret store answers only within a desktop session.
bool keychain_reachable() {
  return !keychain_refused() && !keychain_declined() &&
         qEnvironmentVariableIsSet("DBUS_SESSION_BUS_ADDRESS");
}

template <typename TJob>
QKeychain::Error run_keychain_job(TJob& job) {
  job.setAutoDelete(false);
  job.setKey(keychain_entry);
  QEventLoop loop;
  QObject::connect(&job, &QKeychain::Job::finished, &loop, &QEventLoop::quit);
  job.start();
  loop.exec();
  return job.error();
}

// The Secret Service's unlock prompt, dismissed, leaves its collection locked: a write then fails
// with AccessDenied (AccessDeniedByUser is what other backends call a refusal). Any other failure
// but a missing entry means that no keychain is there to ask.
void weigh_keychain_failure(QKeychain::Error error) {
  if (error == QKeychain::AccessDenied || error == QKeychain::AccessDeniedByUser)
    keychain_declined() = true;
  else if (error != QKeychain::NoError && error != QKeychain::EntryNotFound)
    keychain_refused() = true;
}

// A read whose unlock prompt was dismissed finds no entry, exactly as a read of a keychain that
// holds none: the entry that is still there, in a locked collection, tells the two apart. It is
// looked for by the attributes that QtKeychain's Secret Service backend stores it under.
bool keychain_entry_locked() {
  [[maybe_unused]] static const QMetaType attributes_type =
      qDBusRegisterMetaType<QMap<QString, QString>>();
  QDBusMessage search =
      QDBusMessage::createMethodCall("org.freedesktop.secrets", "/org/freedesktop/secrets",
                                     "org.freedesktop.Secret.Service", "SearchItems");
  search << QVariant::fromValue(
      QMap<QString, QString>{{"user", keychain_entry}, {"server", keychain_service}});
  QDBusPendingCallWatcher watcher(QDBusConnection::sessionBus().asyncCall(search));
  QEventLoop loop;
  QObject::connect(&watcher, &QDBusPendingCallWatcher::finished, &loop, &QEventLoop::quit);
  if (!watcher.isFinished()) loop.exec();
  const QDBusPendingReply<QList<QDBusObjectPath>, QList<QDBusObjectPath>> found = watcher;
  return found.isValid() && !found.argumentAt<1>().isEmpty();
}

// A write into a keychain that has no keyring yet meets the prompt that creates one; dismissed,
// it leaves the service without a default keyring, and the write fails as if no service were
// there. A service that answers but has no default keyring after such a write is one whose
// keyring the user declined to make.
bool keychain_without_keyring() {
  QDBusMessage ask =
      QDBusMessage::createMethodCall("org.freedesktop.secrets", "/org/freedesktop/secrets",
                                     "org.freedesktop.Secret.Service", "ReadAlias");
  ask << QString("default");
  QDBusPendingCallWatcher watcher(QDBusConnection::sessionBus().asyncCall(ask));
  QEventLoop loop;
  QObject::connect(&watcher, &QDBusPendingCallWatcher::finished, &loop, &QEventLoop::quit);
  if (!watcher.isFinished()) loop.exec();
  const QDBusPendingReply<QDBusObjectPath> found = watcher;
  return found.isValid() && found.value().path() == "/";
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

// The user hears once that the password is not stored; when the cancelled prompt came as the
// stored password was read, also that it could not be read.
void tell_declined(bool reading_stored) {
  static bool told = false;
  if (told) return;
  told = true;
  notice() = reading_stored
                 ? "The keychain's prompt was cancelled, so the stored proxy password cannot be "
                   "read, and the password typed now will not be stored; it is used until "
                   "clipwell closes"
                 : "The keychain's prompt was cancelled, so the proxy password will not be "
                   "stored; it is used until clipwell closes";
}

std::optional<TKey> stored_key() {
  if (keychain_reachable()) {
    if (keychain_key()) return keychain_key();
    QKeychain::ReadPasswordJob job(keychain_service);
    const QKeychain::Error error = run_keychain_job(job);
    if (error == QKeychain::NoError)
      if (auto key = to_key(job.binaryData())) return keychain_key() = key;
    // A key that is there but stayed locked: its unlock prompt was dismissed.
    if (error == QKeychain::EntryNotFound && keychain_entry_locked()) keychain_declined() = true;
    weigh_keychain_failure(error);
  }
  if (keychain_declined()) return std::nullopt;
  QFile file(key_file_path());
  if (file.open(QIODevice::ReadOnly)) return to_key(file.readAll());
  return std::nullopt;
}

// None once the user has declined the keychain: no key file is made in its place.
std::optional<TKey> new_key() {
  if (keychain_declined()) return std::nullopt;
  TKey key;
  crypto_secretbox_keygen(key.data());
  const QByteArray bytes(reinterpret_cast<const char*>(key.data()),
                         static_cast<qsizetype>(key.size()));
  if (keychain_reachable()) {
    QKeychain::WritePasswordJob job(keychain_service);
    job.setBinaryData(bytes);
    const QKeychain::Error error = run_keychain_job(job);
    if (error == QKeychain::NoError) return keychain_key() = key;
    if (error == QKeychain::OtherError && keychain_without_keyring()) keychain_declined() = true;
    weigh_keychain_failure(error);
    if (keychain_declined()) return std::nullopt;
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
  if (!stored_key() && !new_key()) tell_declined(false);
}

std::optional<std::string> protect_password(std::string_view clear) {
  if (keychain_declined()) return std::nullopt;
  if (clear.empty()) return std::string();
  ensure_sodium();
  std::optional<TKey> key = stored_key();
  if (!key) key = new_key();
  if (!key) {
    tell_declined(false);
    return std::nullopt;
  }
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
  // The stored password stays as it is, to be read in a run where the keychain is let open.
  if (!key && keychain_declined()) {
    tell_declined(true);
    return {};
  }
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
