#pragma once
// The stored proxy password: sealed with libsodium's secret box under a random per-user key.
// The key lives in the desktop's secret store when one answers, otherwise in a key file that only
// the user can read.

#include <string>
#include <string_view>

namespace clipwell {

// "sodium1:" and the nonce and sealed text in base64; the empty password stays empty.
std::string protect_password(std::string_view clear);
// A value without the marker is a password stored in the clear and is returned as it is. A
// protected value that cannot be opened (its key is gone) gives the empty password.
std::string unprotect_password(std::string_view stored);
bool is_protected_password(std::string_view stored);
// Once, after protect_password had to replace a damaged key: what to tell the user; else empty.
std::string take_password_notice();

}  // namespace clipwell
