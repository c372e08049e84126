#pragma once
// Link checks, the target file's name, and the video identifier of a YouTube link.

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "download/file_stream.h"
#include "download/save_folder.h"
#include "http/http_client.h"
#include "resolve/endpoints.h"

namespace clipwell {

// The link check's message for a link of no known service, or none at all.
inline constexpr const char* no_video_to_download = "No video to download";

// The message to show, or empty when the link may be downloaded.
std::string check_link(std::string_view text, const TEndpoints& endpoints = default_endpoints);

bool is_google_video_link(std::string_view link, const TEndpoints& endpoints = default_endpoints);

// ".avi", ".mpeg", ".flv", ".wmv", ".mp4", ".mp3" for 0 to 5; empty for any other index.
std::string extension_of(int format_index);

// The page title between "<title>" and "</title>", trimmed; empty when there is none.
std::string page_title(std::string_view page);

// Drops every character but blanks, "-", ".", digits and ASCII letters.
std::string filter_file_name(std::string_view name);

// The endings that a target's name gets for the job's own files beside it: the temporary
// download, and the sound that came apart from its video.
inline constexpr std::string_view download_ending = "_";
inline constexpr std::string_view sound_ending = ".sound_";

// The longest name, in bytes, whose target and the name with longest_ending (the temporary
// download's, or the sound's where the video's sound may come apart) both fit the file system
// in that folder.
std::size_t max_file_name_length(std::string_view save_folder,
                                 std::string_view longest_ending = download_ending);

// title + extension, filtered, then cut inside the title so that it is at most max_length bytes.
// Where nothing but dots and blanks would stand before the extension, the filtered fallback (the
// video identifier) takes the title's place; a name never starts with a dot.
std::string file_name_for(std::string_view title, std::string_view fallback, int format_index,
                          std::size_t max_length);

// Fetches the page at the link to name the file after its title; when the page cannot be
// fetched, the name comes from the link. Never fails.
std::string target_file_name(THttpClient& client, const std::string& link, int format_index,
                             std::size_t max_length);

// The at most 11 characters after the first "v=", blanks and "%20" removed first.
std::string youtube_video_id(std::string_view link);

// True when nothing stands at the name in the folder, or when ask(path), the overwrite question,
// does not say No; agreed then names what stood there when the question was asked.
bool confirm_overwrite(const TSaveFolder& folder, const std::string& name,
                       const std::function<bool(const std::string& path)>& ask,
                       std::optional<TFileId>& agreed);

inline constexpr const char* overwrite_question =
    "The target file already exists. Do you want overwrite it?";

}  // namespace clipwell
