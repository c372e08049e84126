#pragma once
// The hosts and domains of the two video services, and the example links built on them.

#include <string>

namespace clipwell {

struct TEndpoints {
  // Marks a YouTube link, with or without host prefix; also the "origin" of the cache address.
  std::string youtube_domain = "youtube.com";
  std::string youtube_site_host = "www.youtube.com";
  std::string youtube_cache_host = "cache.googlevideo.com";
  std::string google_video_site_host = "video.google.com";
  // Up to and including the dot before the top-level domain: matches every national site.
  std::string google_video_host_prefix = "video.google.";
  std::string google_video_download_host = "vp.video.google.com";
};

inline const TEndpoints default_endpoints{};

// Quoted by the invalid-link message and shown on the example line.
inline const std::string youtube_example_link = "http://www.youtube.com/watch?v=sKx4Ve2xq7E";
// Quoted by the invalid-link message.
inline const std::string google_video_message_link =
    "http://video.google.com/videoplay?docid=-5426941276508716429";
// Shown on the example line; a different document from the message's.
inline const std::string google_video_example_link =
    "http://video.google.com/videoplay?docid=-3081525830317295062";

}  // namespace clipwell
