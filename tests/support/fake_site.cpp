/*
 * Routes each proxied request by host and path to a canned answer, with the options choosing
 * between normal and faulty ones. The server calls answer(), which replies to pages itself and
 * passes stream addresses to send_video(); what matches no route gets a 404.
 */
#include "fake_site.h"

namespace clipwell::test {

// The handler uses m_options and m_stream_requests, so the header declares both before m_server:
// they exist before it starts and outlive it.
TFakeSite::TFakeSite(TFakeSiteOptions options)
    : m_options(std::move(options)),
      m_server([this](const TRequest& request, TConnection& c) { answer(request, c); }) {}

std::vector<TRequest> TFakeSite::requests_to(const std::string& prefix) const {
  std::vector<TRequest> found;
  for (const TRequest& request : m_server.requests())
    if (("http://" + request.host() + request.path()).starts_with(prefix)) found.push_back(request);
  return found;
}

void TFakeSite::answer(const TRequest& request, TConnection& c) {
  const std::string host = request.host();
  const std::string path = request.path();
  const auto starts = [&](const char* prefix) { return path.starts_with(prefix); };
  const TFakeSiteOptions& o = m_options;
  // Comes before the routes so that it can stall any address; without the empty check, an empty
  // prefix would match everything.
  if (!o.stall_prefix.empty() && ("http://" + host + path).starts_with(o.stall_prefix))
    return c.stall();

  if (host == "www.youtube.com" && starts("/watch")) {
    // Delays the 404 and the custom answer too.
    c.pause(o.title_delay);
    if (o.title_page_missing) return c.reply("404 Not Found", "no such page");
    if (o.title_answer) return o.title_answer(c);
    return c.reply("200 OK",
                   "<html><head><title> " + o.title + " </title></head><body></body></html>",
                   {"Content-Type: text/html",
                    "Set-Cookie: VISITOR_INFO1_LIVE=k3y; path=/; domain=.youtube.com"});
  }
  if (host == "www.youtube.com" && starts("/v/")) {
    const std::string id = path.substr(3);
    if (!o.token_redirect) return c.reply("200 OK", "player");
    return c.reply(
        "303 See Other", "",
        {"Location: http://www.youtube.com/swf/l.swf?video_id=" + id + "&t=" + o.token + "&fs=1"});
  }
  if (host == "www.youtube.com" && starts("/swf/")) return c.reply("200 OK", "FWS");
  if (host == "video.google.com" && starts("/videoplay")) {
    std::vector<std::string> headers;
    if (!o.google_title_cookie.empty()) headers.push_back("Set-Cookie: " + o.google_title_cookie);
    return c.reply("200 OK", "<title>" + o.title + "</title>", headers);
  }
  if (host == "video.google.com" && starts("/videohosted")) {
    if (!o.google_page_has_values) return c.reply("200 OK", "<embed src=\"/googleplayer.swf\">");
    // %3D and %26 are an encoded "=" and "&". The default secure_url is encoded once more: %253A
    // decodes to %3A, then to ":".
    return c.reply("200 OK", "<embed src=\"/googleplayer.swf?videoUrl%3Dx%26secureurl%3D" +
                                 o.secure_url + "%26sigh%3D" + o.signature + "%26begin%3D0\">");
  }
  if (host == "today.example" && !o.today_video.empty()) {
    if (path == "/watch.html")
      return c.reply("200 OK",
                     "<html><head><title>" + o.today_title +
                         "</title></head><body><video src=\"/clip.mp4\"></video></body></html>",
                     {"Content-Type: text/html"});
    if (path == "/clip.mp4") {
      TRangedBody served{o.today_video};
      served.pause = o.block_pause;
      return serve_ranged(request, c, served);
    }
  }
  const bool stream = (host == "www.youtube.com" && starts("/get_video.php")) ||
                      (host == "cache.googlevideo.com" && starts("/get_video")) ||
                      (host == "vp.video.google.com" && starts("/videodownload"));
  // Answers given here never reach send_video(), so they don't count as stream requests.
  if (stream) {
    if (o.stream_missing) return c.reply("404 Not Found", "gone");
    if (o.stream_answer) return o.stream_answer(c);
    return send_video(request, c);
  }
  c.reply("404 Not Found", "unknown address");
}

void TFakeSite::send_video(const TRequest& request, TConnection& c) {
  const TFakeSiteOptions& o = m_options;
  if (!o.chunked) {
    // Counts across all stream addresses. With broken_tries 2, request 0 breaks off at break_at, 1
    // and 2 are reset, and 3 onwards are served normally.
    const int number = m_stream_requests++;
    if (number > 0 && number <= o.broken_tries) return c.reset();
    TRangedBody served{o.video};
    if (!o.entity_tag) served.etag.clear();
    served.block = o.block_size;
    served.pause = o.block_pause;
    served.gate = o.gate;
    served.gate_at = o.gate_at;
    if (number == 0) served.cut_at = o.break_at;
    return serve_ranged(request, c, served);
  }
  if (!c.send("HTTP/1.1 200 OK\r\nContent-Type: video/x-flv\r\nTransfer-Encoding: chunked\r\n\r\n"))
    return;
  for (std::size_t at = 0; at < o.video.size();) {
    if (o.gate && at == o.gate_at) c.hold(*o.gate);
    // Shortens the block before the gate so that "at" lands exactly on gate_at: with blocks of
    // 16384 and a gate at 20000, the sizes are 16384 and 3616, then it holds.
    const std::size_t size =
        o.gate && at < o.gate_at ? std::min(o.block_size, o.gate_at - at) : o.block_size;
    if (!c.send(chunked({o.video.substr(at, size)}, false))) return;
    at += size;
    if (o.block_pause.count() > 0) c.pause(o.block_pause);
  }
  // The zero-length chunk tells the client that the body is complete.
  c.send("0\r\n\r\n");
}

}  // namespace clipwell::test
