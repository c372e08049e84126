#pragma once
// The per-user settings: one key, string values, written through at every change. Each read,
// write or delete opens the store, does its one operation and closes it again.

#include <optional>
#include <string>
#include <string_view>

namespace clipwell {

// The key under the current user's root; on Linux the file tarnwick/clipwell.conf in the user's
// configuration folder.
inline constexpr const char* settings_key = "\\SOFTWARE\\tarnwick\\clipwell\\";

// The value that names the yt-dlp program to run, a path or a name looked up on PATH; missing or
// empty: yt-dlp on PATH.
inline constexpr const char* ytdlp_program_value = "ytdlp";

// Creates the key when it is missing. Fail with "Failed to create key %s" or
// "Failed to set data for '%s'".
void reg_write_integer(std::string_view key, std::string_view name, int value);
// The value "password" is stored protected, never in the clear; once the user has cancelled the
// keychain's prompt in this run, it is not written at all, and the value stored before stays.
void reg_write_string(std::string_view key, std::string_view name, std::string_view text);
// Does nothing when the key or the value is missing; never creates the key. Fails with
// "Failed to delete '%s'" when the store cannot be written.
void reg_delete_value(std::string_view key, std::string_view name);

// True when the key exists, also when it can only be read: the choices in it still hold.
bool reg_key_exists(std::string_view key);
// False when the key exists but cannot be written. Writes and deletes then do nothing, as the
// load has told the user once that changes cannot be saved.
bool reg_key_writable(std::string_view key);
// Where the key lives, for messages: the settings file.
std::string reg_key_location(std::string_view key);
// True when "password" holds a password in the clear, left by an older version.
bool reg_password_in_clear(std::string_view key);
// The value as a string; nullopt when it is missing. Fails with "Invalid data type for '%s'"
// when the value is not a string. "password" comes back in the clear.
std::optional<std::string> reg_read_string(std::string_view key, std::string_view name);
// A missing value, or a text that is not an integer, gives the fallback.
int reg_read_integer(std::string_view key, std::string_view name, int fallback);

}  // namespace clipwell
