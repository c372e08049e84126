/*
 * Requests a video's "/v/" address and builds the stream address from the token in the final
 * query, or from the cache host when the token is empty.
 */
#include "resolve/youtube.h"

#include "text/text.h"

namespace clipwell {

std::string youtube_token(std::string_view q) { return text_key_value(q, "t="); }

std::string get_yt_url(const std::string& identifier, const TSessionMaker& make_session,
                       const TEndpoints& endpoints) {
  std::string token;
  {
    const auto client = make_session();
    try {
      // The returned body is dropped: the request is made for the query it ends at, so final_query
      // is read only after get.
      client->get("http://" + endpoints.youtube_site_host + "/v/" + identifier);
      token = youtube_token(client->final_query());
    } catch (const std::exception&) {
      // Unreachable host, failure status, anything: the cache address below.
    }
  }
  if (!token.empty())
    return "http://" + endpoints.youtube_site_host + "/get_video.php?video_id=" + identifier +
           "&t=" + token;
  return "http://" + endpoints.youtube_cache_host + "/get_video?video_id=" + identifier +
         "&origin=" + endpoints.youtube_domain;
}

}  // namespace clipwell
