#include "resolve/google_video.h"

#include "text/text.h"

namespace clipwell {

std::string google_document_id(std::string_view link) {
  const auto o = static_cast<std::int64_t>(text_pos("docid=", link));
  const auto a = static_cast<std::int64_t>(text_pos_from("&", link, o));
  if (a != 0) return text_trim(text_copy(link, o + 6, a - o - 6));
  return text_trim(text_copy(link, o + 6, static_cast<std::int64_t>(link.size()) - o - 5));
}

std::string google_download_address(std::string_view page, const TEndpoints& endpoints) {
  const auto p = static_cast<std::int64_t>(text_pos("googleplayer.swf", page));
  const auto s0 = static_cast<std::int64_t>(text_pos_from("secureurl%3D", page, p));
  const auto s1 = static_cast<std::int64_t>(text_pos_from("%26", page, s0));
  const std::string secure = text_trim(text_copy(page, s0 + 12, s1 - s0 - 12));
  // The signature is searched from the secure address marker on, not from the player.
  const auto g0 = static_cast<std::int64_t>(text_pos_from("sigh%3D", page, s0));
  const auto g1 = static_cast<std::int64_t>(text_pos_from("%26", page, g0));
  const std::string signature = text_trim(text_copy(page, g0 + 7, g1 - g0 - 7));
  if (secure.empty() || signature.empty()) return {};
  return "http://" + endpoints.google_video_download_host +
         "/videodownload?version=0&secureurl=" + secure + "&sigh=" + signature;
}

std::string convert_to(const std::string& link, const TSessionMaker& make_session,
                       const TEndpoints& endpoints) {
  const std::string identifier = google_document_id(link);
  if (identifier.empty()) return {};
  std::string page;
  {
    const auto client = make_session();
    try {
      page = client->get("http://" + endpoints.google_video_site_host +
                         "/videohosted?docid=" + identifier);
    } catch (const std::exception&) {
      return {};
    }
  }
  return google_download_address(page, endpoints);
}

}  // namespace clipwell
