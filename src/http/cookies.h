#pragma once
// Cookies. libcurl's engine keeps them, applies their expiry, replaces and deletes them as
// responses say, and writes the "Cookie" line. Two of its rules are narrower than ours: a cookie
// that names no domain goes to the host that set it alone, and a cookie's path must match whole
// segments of the request's path. Ours send such a cookie to the host's subdomains too (a domain
// suffix on a dot boundary) and wherever its path begins the request's path ("/get" goes to
// "/get_video.php"). So for each request, every cookie that our rules send and libcurl's would
// not gets a twin that libcurl sends there, and the twins leave the engine after the request;
// the engine itself never holds anything but what the servers set.

#include <curl/curl.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "http/address.h"

namespace clipwell {

// One cookie as libcurl lists it and reads it back: a line of the Netscape cookie file.
struct TCookie {
  std::string http_only;   // "#HttpOnly_" or empty
  std::string domain;      // in lower case, without the leading dot
  bool tailmatch = false;  // also for the domain's subdomains
  std::string path;
  std::string name;
  std::string rest;  // secure, expiry, name and value, as listed

  std::string line() const {
    return http_only + (tailmatch ? "." : "") + domain + '\t' + (tailmatch ? "TRUE" : "FALSE") +
           '\t' + path + '\t' + rest;
  }
  bool same_place(const TCookie& other) const {
    return name == other.name && domain == other.domain && tailmatch == other.tailmatch &&
           path == other.path;
  }
  bool operator==(const TCookie&) const = default;
};

// The cookies of one session, kept by libcurl's engine in a share that every handle attached to
// it reads and sets.
class TCookieStore {
 public:
  // Fails with "Out of memory".
  TCookieStore();
  // Every handle attached has gone before.
  ~TCookieStore();
  TCookieStore(const TCookieStore&) = delete;
  TCookieStore& operator=(const TCookieStore&) = delete;

  // The handle sends and keeps this store's cookies from now on.
  void attach(CURL* easy) const;
  // A handle that transfers nothing, attached: what the store holds is read through it.
  CURL* reader() const { return m_reader; }

 private:
  CURLSH* m_share = nullptr;
  CURL* m_reader = nullptr;
};

// Every cookie the handle's engine holds.
std::vector<TCookie> cookies_of(CURL* easy);
// Hands one cookie line (a line of the Netscape cookie file, or "Set-Cookie: ...") to the engine.
void add_cookie(CURL* easy, const std::string& line);

// Adds the twins that the request to place needs and returns them.
std::vector<TCookie> add_cookie_twins(CURL* easy, const TPlace& place);
// Takes the twins out of the engine again.
void drop_cookie_twins(CURL* easy, const std::vector<TCookie>& twins);
// A "Set-Cookie2" header as the "Set-Cookie" line that the engine takes for the request to place;
// none when the cookie is to be dropped.
std::optional<std::string> set_cookie_line(std::string_view header, const TPlace& place);

}  // namespace clipwell
