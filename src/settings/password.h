#pragma once
// The stored proxy password: sealed with libsodium's secret box under a random per-user key.
// The key lives in the desktop's secret store when one answers, otherwise in a key file that only
// the user can read.

#include <optional>
#include <string>
#include <string_view>

namespace clipwell {

// "sodium1:" and the nonce and sealed text in base64; the empty password stays empty. Nullopt
// once the user has cancelled the keychain's prompt in this run: the password is then not stored.
std::optional<std::string> protect_password(std::string_view clear);
// A value without the marker is a password stored in the clear and is returned as it is. A
// protected value that cannot be opened (its key is gone or damaged) gives the empty password,
// and the notice says so.
std::string unprotect_password(std::string_view stored);
bool is_protected_password(std::string_view stored);
// What to tell the user, once: a stored password could not be unsealed, protect_password had
// to replace a damaged key, or the keychain's prompt was cancelled; else empty.
std::string take_password_notice();
// Makes sure the key is in hand: fetched from the desktop's keychain (or the key file), made when
// there is none. A keychain may prompt the user while it is asked, so the window asks at the
// first character typed. Where no keychain answers, the key file serves this run. Where the user
// cancels its prompt, no key is kept at all: the password is not stored for the rest of the run,
// and a password stored earlier stays as it is.
void fetch_password_key();

}  // namespace clipwell
