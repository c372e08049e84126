#include "resolve/link.h"

#include <algorithm>
#include <climits>
#include <filesystem>

#include "text/text.h"

namespace clipwell {

namespace {

constexpr std::size_t identifier_length = 11;

bool contains(std::string_view s, std::string_view sub) { return text_pos(sub, s) != 0; }

std::string id_after_v(std::string_view s) {
  const auto p = static_cast<std::int64_t>(text_pos("v=", s));
  return text_trim(text_copy(s, p + 2, identifier_length));
}

}  // namespace

std::string check_link(std::string_view text, const TEndpoints& endpoints) {
  const bool youtube = contains(text, endpoints.youtube_domain);
  const bool google = contains(text, endpoints.google_video_host_prefix);
  if (!youtube && !google) return no_video_to_download;
  if (youtube && !contains(text, "v=")) return "Invalid link. Example: " + youtube_example_link;
  if (google && !contains(text, "docid="))
    return "Invalid link. Example: " + google_video_message_link;
  return {};
}

bool is_google_video_link(std::string_view link, const TEndpoints& endpoints) {
  return contains(link, endpoints.google_video_host_prefix);
}

std::string extension_of(int format_index) {
  // MP4 and MP3 come after the first four, so that a stored index keeps its meaning.
  static const char* const extensions[] = {".avi", ".mpeg", ".flv", ".wmv", ".mp4", ".mp3"};
  return format_index >= 0 && format_index < 6 ? extensions[format_index] : "";
}

std::string page_title(std::string_view page) { return text_between(page, "<title>", "</title>"); }

std::string filter_file_name(std::string_view name) {
  std::string kept;
  kept.reserve(name.size());
  for (const char c : name) {
    const bool allowed = c == ' ' || c == '-' || c == '.' || (c >= '0' && c <= '9') ||
                         (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
    if (allowed) kept += c;
  }
  return kept;
}

std::size_t max_file_name_length(std::string_view save_folder, std::string_view longest_ending) {
  // NAME_MAX bytes per name and PATH_MAX for the whole path with its terminating zero; the
  // longest ending is added to the name.
  const std::size_t name_max = NAME_MAX - std::min<std::size_t>(longest_ending.size(), NAME_MAX);
  const std::size_t used = save_folder.size() + 1 + longest_ending.size() + 1;
  const std::size_t path_room = PATH_MAX > used ? PATH_MAX - used : 0;
  return std::min(name_max, path_room);
}

namespace {

// A name part that shows nothing, or only shows as a hidden file.
bool blank_or_dots(std::string_view stem) {
  return stem.find_first_not_of(". ") == std::string_view::npos;
}

std::string without_leading_dots(std::string stem) {
  return stem.erase(0, stem.find_first_not_of('.'));
}

}  // namespace

std::string file_name_for(std::string_view title, std::string_view fallback, int format_index,
                          std::size_t max_length) {
  const std::string extension = extension_of(format_index);
  const std::string name = filter_file_name(std::string(title) + extension);
  std::string stem = name.substr(0, name.size() - extension.size());
  // A name with nothing before its extension, or one that would be hidden, takes the fallback.
  if (blank_or_dots(stem)) stem = filter_file_name(fallback);
  if (blank_or_dots(stem)) stem = "video";
  stem = without_leading_dots(stem);
  if (stem.size() + extension.size() > max_length && max_length >= extension.size())
    stem.resize(max_length - extension.size());
  return stem + extension;
}

std::string target_file_name(THttpClient& client, const std::string& link, int format_index,
                             std::size_t max_length) {
  // The fallback when the page cannot be fetched: the video identifier, taken from the link.
  const std::string from_link = id_after_v(link);
  std::string title;
  try {
    title = page_title(client.get(link));
  } catch (const std::exception&) {
    // Any failure of the page: the name comes from the link, and the user is not told.
    title = from_link;
  }
  return file_name_for(title, from_link, format_index, max_length);
}

std::string youtube_video_id(std::string_view link) {
  // Blanks first: an encoded blank with a blank inside it ("%2 0") is joined, then removed.
  const std::string s = text_replace_all(text_replace_all(link, " ", ""), "%20", "");
  return id_after_v(s);
}

bool confirm_overwrite(const TSaveFolder& folder, const std::string& name,
                       const std::function<bool(const std::string& path)>& ask,
                       std::optional<TFileId>& agreed) {
  // Whatever stands at that name is replaced, a link that points nowhere too: the entry counts,
  // not what it points to.
  agreed = folder.entry(name);
  return !agreed || ask(folder.path_of(name));
}

}  // namespace clipwell
