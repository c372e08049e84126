#pragma once
// A fake of the two video services for tests and the offline demo. It answers as an HTTP proxy
// for the hosts of the endpoint header, so pointing clipwell's proxy at it leaves every real
// address alone.

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "script_server.h"

namespace clipwell::test {

struct TFakeSiteOptions {
  std::string title = "Clip (live)!";
  std::string video;  // the bytes every stream address serves
  std::string token = "vjVQa1PpcFM";
  std::string secure_url = "http%253A%252F%252Fvp.video.google.com%252Fflv";
  std::string signature = "a1b2c3";
  bool title_page_missing = false;  // the watch page answers 404
  bool token_redirect = true;       // "/v/" redirects to an address whose query has "t="
  bool stream_missing = false;      // every stream address answers 404
  bool google_page_has_values = true;
  // A "Set-Cookie" header for the Google Video play page's answer, such as "GV=1"; none when empty.
  std::string google_title_cookie;
  // Send the video in chunks, without a length; otherwise with its length, an entity tag, and
  // the rest of it for a Range request.
  bool chunked = false;
  // Without an entity tag nothing vouches for parts of the video, so it comes over one
  // connection.
  bool entity_tag = true;
  std::chrono::milliseconds title_delay{0};
  // Between blocks of block_size bytes of the video; 0 sends at once.
  std::chrono::milliseconds block_pause{0};
  std::size_t block_size = 16384;
  // The video holds at the gate once the bytes up to gate_at are out, until the test opens it:
  // a job is then surely in the middle of its transfer.
  std::shared_ptr<TGate> gate = nullptr;
  std::size_t gate_at = 0;
  // A request whose address ("http://host/path?query") starts with this gets no answer at all.
  std::string stall_prefix;
  // The stream's first answer breaks off once break_at bytes are out; the next broken_tries
  // requests for it are reset before any answer; later ones get what they ask for.
  std::size_t break_at = std::string::npos;
  int broken_tries = 0;
  // Answers every stream address in place of the video: a fault of the server's.
  std::function<void(TConnection&)> stream_answer;
  // Answers the YouTube watch page in place of the title page: a fault of the server's.
  std::function<void(TConnection&)> title_answer;
  // A page of today's kind (for yt-dlp) at http://today.example/watch.html, whose <video>
  // plays this clip from http://today.example/clip.mp4; no such page when empty.
  std::string today_video;
  std::string today_title = "Today's clip (offline demo)";
};

class TFakeSite {
 public:
  explicit TFakeSite(TFakeSiteOptions options);
  std::uint16_t port() const { return m_server.port(); }
  std::vector<TRequest> requests() const { return m_server.requests(); }
  // Requests whose address starts with prefix, such as "http://www.youtube.com/get_video".
  std::vector<TRequest> requests_to(const std::string& prefix) const;

 private:
  void answer(const TRequest& request, TConnection& c);
  void send_video(const TRequest& request, TConnection& c);

  TFakeSiteOptions m_options;
  std::atomic<int> m_stream_requests{0};
  TScriptServer m_server;
};

}  // namespace clipwell::test
