// Stands in for yt-dlp where a test needs an answer the real one never gives: garbage, a hang, a
// huge answer, an address of another scheme, an error, or the answer a test wrote for it ("told").
// The name it is started by (a link to it) says how it answers. It notes its arguments, its proxy
// variables and its process id in a file beside that link, "<name>.seen", so that a test can see
// what it was given, and the folder it runs in ("cwd:").
#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

#include <cctype>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>
#include <thread>

extern char** environ;

namespace {

const char* const single =
    R"({"id": "clip-7", "title": "../../.. / ..", "url": "http://127.0.0.1:1/clip.mp4",
 "protocol": "http", "ext": "mp4", "format_id": "18", "vcodec": "avc1.42001E", "acodec": "mp4a.40.2",
 "http_headers": {"User-Agent": "Stand-in/1.0", "Accept": "*/*", "referer": "http://127.0.0.1:1/page",
                  "Cookie": "a=1; b=2"}})";

const char* const separate =
    R"({"id": "two", "title": "Two streams", "url": "http://127.0.0.1:1/ignored",
 "requested_formats": [
  {"url": "https://127.0.0.1:1/video.webm", "protocol": "https", "ext": "webm", "format_id": "248",
   "vcodec": "vp9", "acodec": "none", "filesize": 3000000, "tbr": 900.5,
   "http_headers": {"User-Agent": "Stand-in/2.0"},
   "cookies": "sid=abc; Domain=.127.0.0.1; Path=/; Secure; Expires=1900000000; pref=x"},
  {"url": "https://127.0.0.1:1/audio.webm", "protocol": "https", "ext": "webm", "format_id": "251",
   "vcodec": "none", "acodec": "opus", "filesize": null, "filesize_approx": 1000000.7,
   "http_headers": {"User-Agent": "Stand-in/2.0",
   "Referer": "http://127.0.0.1:1/page\r\nX-Injected: 1"}}]})";

const char* const playlist = R"({"_type": "playlist", "id": "list", "title": "A list",
 "entries": [{"id": "first", "title": "First", "url": "http://127.0.0.1:1/first.mp4", "protocol": "http"},
             {"id": "second", "title": "Second", "url": "http://127.0.0.1:1/second.mp4", "protocol": "http"}]})";

struct TMode {
  const char* name;
  const char* answer;  // on standard output, exit status 0; none: the mode does something else
};

const TMode modes[] = {
    {"single", single},
    {"separate", separate},
    {"playlist", playlist},
    {"empty_playlist", R"({"_type": "playlist", "id": "list", "title": "None", "entries": []})"},
    {"garbage", "<html>this is no answer of yt-dlp's {\"url\": "},
    {"not_object", R"(["http://127.0.0.1:1/clip.mp4"])"},
    {"null", "null\n"},
    {"no_format", R"({"id": "x", "title": "No format", "formats": []})"},
    {"file_scheme",
     R"({"id": "x", "title": "T", "url": "file:///etc/passwd", "protocol": "https"})"},
    {"ftp_scheme",
     R"({"id": "x", "title": "T", "url": "ftp://127.0.0.1/clip.mp4", "protocol": "ftp"})"},
    {"rtmp_protocol",
     R"({"id": "x", "title": "T", "url": "http://127.0.0.1:1/live", "protocol": "rtmp"})"},
    {"separate_ftp", R"({"id": "x", "title": "T", "requested_formats": [
      {"url": "http://127.0.0.1:1/v.mp4", "protocol": "http"},
      {"url": "ftp://127.0.0.1/a.m4a", "protocol": "http"}]})"},
    {"manifest", R"({"id": "x", "title": "Live", "url": "https://127.0.0.1:1/list.m3u8",
      "protocol": "m3u8_native", "ext": "mp4"})"},
    {"odd_address",
     R"({"id": "x", "title": "T", "url": "http://127.0.0.1:1/a b|c{d}^e%41.mp4?x=1 2`", "protocol": "http"})"},
    {"no_host", R"({"id": "x", "title": "T", "url": "http:///clip.mp4", "protocol": "http"})"},
};

void note(const std::string& path, int argc, char** argv) {
  std::ofstream seen(path + ".seen", std::ios::trunc);
  seen << "pid:" << ::getpid() << "\n";
  char here[4096] = {};
  if (::getcwd(here, sizeof here)) seen << "cwd:" << here << "\n";
  for (int i = 1; i < argc; ++i) seen << "arg:" << argv[i] << "\n";
  for (char** variable = environ; *variable; ++variable) {
    std::string text = *variable;
    std::string name = text.substr(0, text.find('='));
    for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (name.find("proxy") != std::string::npos) seen << "env:" << text << "\n";
  }
}

void write_all(const std::string& bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(1, bytes.data() + done, bytes.size() - done);
    if (n <= 0) std::_Exit(3);
    done += static_cast<std::size_t>(n);
  }
}

}  // namespace

int main(int argc, char** argv) {
  const std::string path = argv[0];
  const std::string name = path.substr(path.rfind('/') + 1);
  if (argc == 2 && std::string_view(argv[1]) == "--version") {
    std::puts(name == "no_version" ? "not a version" : "2023.03.04");
    return 0;
  }
  note(path, argc, argv);
  for (const TMode& mode : modes)
    if (name == mode.name) {
      write_all(mode.answer);
      return 0;
    }
  if (name == "hang") {
    // With a child of its own, as yt-dlp starts FFmpeg: it must end with its parent.
    const pid_t child = ::fork();
    if (child == 0)
      for (;;) ::pause();
    std::ofstream(path + ".seen", std::ios::app) << "child:" << child << "\n";
    std::fputs("[generic] Extracting URL\n", stderr);
    std::fflush(stderr);
    for (;;) ::pause();
  }
  if (name == "lingers") {
    // Its whole answer on one line, as the real one writes it, and then it does not end, with a
    // child of its own that must end with it.
    std::string answer = single;
    for (char& c : answer)
      if (c == '\n') c = ' ';
    const pid_t child = ::fork();
    if (child == 0)
      for (;;) ::pause();
    std::ofstream(path + ".seen", std::ios::app) << "child:" << child << "\n";
    write_all(answer + "\n");
    for (;;) ::pause();
  }
  if (name == "stuck") {
    // One thread opens the file that the link names and waits there for good when its file
    // system does not answer; once told to go on (SIGUSR1), the other writes an answer larger
    // than any bound when asked, or says that it fetches a video larger than any disk.
    sigset_t go_on;
    sigemptyset(&go_on);
    sigaddset(&go_on, SIGUSR1);
    ::pthread_sigmask(SIG_BLOCK, &go_on, nullptr);
    std::thread([file = std::string(argv[argc - 1])] { ::open(file.c_str(), O_RDONLY); }).detach();
    int signal = 0;
    ::sigwait(&go_on, &signal);
    bool asked = false;
    for (int i = 1; i < argc; ++i)
      asked = asked || std::string_view(argv[i]) == "--dump-single-json";
    if (!asked) write_all("[clipwell-progress] 65536 900000000000000 NA 0\n");
    const std::string block(65536, ' ');
    while (asked) write_all(block);
    for (;;) ::pause();
  }
  if (name == "fills") {
    // Says it fetches a video far larger than any disk here, then goes on as if it did.
    write_all("[clipwell-progress] 65536 900000000000000 NA 0\n");
    for (;;) ::pause();
  }
  if (name == "huge") {
    // Without end, until the reader goes.
    const std::string block(65536, ' ');
    write_all("{\"id\": \"x\", \"title\": \"");
    for (;;) write_all(block);
  }
  if (name == "large") {
    // Large, yet within the bound: a long description, as some sites give.
    write_all(
        R"({"id": "x", "title": "Large", "url": "http://127.0.0.1:1/clip.mp4", "description": ")");
    write_all(std::string(15 * 1024 * 1024, 'd'));
    write_all("\"}");
    return 0;
  }
  if (name == "long_header") {
    // A cookie of a megabyte, far past what a request may carry.
    write_all(R"({"id": "x", "title": "T", "url": "http://127.0.0.1:1/clip.mp4", "protocol": "http",
 "http_headers": {"Cookie": "a=)");
    write_all(std::string(1 << 20, 'c'));
    write_all("\"}}");
    return 0;
  }
  if (name == "error" || name == "no_version") {
    std::fputs("WARNING: [generic] Falling back on generic information extractor\n", stderr);
    std::fputs("ERROR: [generic] Unable to download webpage: HTTP Error 404: Not Found\n", stderr);
    std::fputs("\n", stderr);
    write_all("null\n");
    return 1;
  }
  if (name == "silent_failure") return 2;
  if (name == "told") {
    // The answer that the test wrote beside the link: streams on the test's own server.
    std::ifstream told(path + ".answer", std::ios::binary);
    write_all(std::string(std::istreambuf_iterator<char>(told), std::istreambuf_iterator<char>()));
    return told ? 0 : 5;
  }
  // Fetches, in the working directory: video and sound left apart, as without FFmpeg to join
  // them, or a link of the file's name to a file outside.
  if (name == "unjoined") {
    std::ofstream("media.f0.mp4") << "video";
    std::ofstream("media.f1.m4a") << "sound";
    return 0;
  }
  if (name == "link_out") return ::symlink((path + ".seen").c_str(), "media.mp4") == 0 ? 0 : 4;
  if (name == "crash") {
    std::fputs("Traceback (most recent call last):\n", stderr);
    std::fflush(stderr);
    std::raise(SIGKILL);
  }
  std::fprintf(stderr, "ERROR: the stand-in knows no mode %s\n", name.c_str());
  return 9;
}
