#include "resolve/youtube.h"

#include "text/text.h"

namespace clipwell {

std::string youtube_token(std::string_view q) {
  const auto t = static_cast<std::int64_t>(text_pos("t=", q));
  const auto a = static_cast<std::int64_t>(text_pos_from("&", q, t));
  if (a != 0) return text_trim(text_copy(q, t + 2, a - t - 2));
  return text_trim(text_copy(q, t + 2, static_cast<std::int64_t>(q.size()) - t - 1));
}

std::string get_yt_url(const std::string& identifier, const TSessionMaker& make_session,
                       const TEndpoints& endpoints) {
  std::string token;
  {
    const auto client = make_session();
    try {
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
