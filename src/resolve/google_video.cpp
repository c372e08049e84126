/*
 * Turns a play link into a download address by fetching the hosted player page for its docid and
 * cutting two values out of the page text; a missing value or a failed fetch gives an empty
 * string.
 */
#include "resolve/google_video.h"

#include "text/text.h"

namespace clipwell {

std::string google_document_id(std::string_view link) { return text_key_value(link, "docid="); }

std::string google_download_address(std::string_view page, const TEndpoints& endpoints) {
  const auto player = static_cast<std::int64_t>(text_pos("googleplayer.swf", page));
  // "%3D" and "%26" are a percent-encoded "=" and "&": the values sit in a query nested inside
  // another address, so a plain "&" does not end them.
  const std::string secure = text_between(page, "secureurl%3D", "%26", player);
  // The signature is searched from the secure address marker on, not from the player.
  const auto secure_at = static_cast<std::int64_t>(text_pos_from("secureurl%3D", page, player));
  const std::string signature = text_between(page, "sigh%3D", "%26", secure_at);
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
    // Made outside the try, so what make_session throws reaches the caller instead of becoming an
    // empty result.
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
