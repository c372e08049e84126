// The fake video site as a program: answers as an HTTP proxy for the YouTube and Google Video
// hosts (and, with --today, for a page of today's kind) on 127.0.0.1, prints "port N" once it
// listens, and serves until it is stopped. --help lists the options.

#include <unistd.h>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>

#include "fake_site.h"

namespace {

// volatile sig_atomic_t is the type the standard lets a signal handler write while main reads it.
volatile std::sig_atomic_t stopping = 0;

// Only sets the flag; a signal that arrives during pause() makes it return, and the loop in main
// then ends.
void stop(int) { stopping = 1; }

// The default title and the 16 KiB repeat the defaults of TFakeSiteOptions, so change them
// together.
constexpr const char* usage =
    "Usage: fake_site --video FILE [OPTION]...\n"
    "A fake video site on 127.0.0.1: it answers as an HTTP proxy for the YouTube and Google\n"
    "Video hosts, serving FILE as the video of every link. It prints \"port N\" once it\n"
    "listens and serves until it is stopped (SIGTERM or SIGINT).\n"
    "\n"
    "  --video FILE          the video that every stream address serves (required)\n"
    "  --title TEXT          the title of the watch pages (default: Clip (live)!)\n"
    "  --pause MS            wait MS milliseconds between blocks of 16 KiB of the video\n"
    "  --chunked             send the video in chunks, without a length or an entity tag\n"
    "  --no-token            \"/v/\" answers with a page instead of the redirect to its token\n"
    "  --stream-missing      every stream address answers 404\n"
    "  --break-at BYTES      the stream's first answer breaks off after BYTES bytes\n"
    "  --broken-tries N      the N requests after that break are reset before any answer\n"
    "  --today FILE          also a page of today's kind, http://today.example/watch.html,\n"
    "                        whose <video> plays FILE (an MP4; for clipwell with yt-dlp)\n"
    "  --help                show this help and exit\n";

}  // namespace

// Returns 0 after --help or a stop by signal, and 2 for a bad option or an unreadable file.
int main(int argc, char** argv) {
  clipwell::test::TFakeSiteOptions options;
  std::string video, today;
  for (int i = 1; i < argc; ++i) {
    const std::string flag = argv[i];
    // A flag that needs a value but stands last matches no branch below and ends as an unknown
    // option.
    const bool has_value = i + 1 < argc;
    if (flag == "--help" || flag == "-h") {
      std::fputs(usage, stdout);
      return 0;
    }
    // ++i consumes the value, so it is never read as a flag, even if it starts with dashes.
    if (flag == "--video" && has_value)
      video = argv[++i];
    else if (flag == "--title" && has_value)
      options.title = argv[++i];
    else if (flag == "--pause" && has_value)
      options.block_pause = std::chrono::milliseconds(std::atoi(argv[++i]));
    else if (flag == "--chunked")
      options.chunked = true;
    else if (flag == "--no-token")
      options.token_redirect = false;
    else if (flag == "--stream-missing")
      options.stream_missing = true;
    else if (flag == "--break-at" && has_value)
      options.break_at = std::strtoull(argv[++i], nullptr, 10);
    else if (flag == "--broken-tries" && has_value)
      options.broken_tries = std::atoi(argv[++i]);
    else if (flag == "--today" && has_value)
      today = argv[++i];
    else {
      std::fprintf(stderr, "fake_site: unknown option %s\nTry 'fake_site --help'.\n", flag.c_str());
      return 2;
    }
  }
  // Without --video the path is empty and the open fails, which is how the required option is
  // enforced.
  std::ifstream in(video, std::ios::binary);
  if (!in) {
    std::fprintf(stderr, "fake_site: cannot read the video %s\n", video.c_str());
    return 2;
  }
  options.video.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  // An empty clip file leaves today_video empty, and the site then serves no such page.
  if (!today.empty()) {
    std::ifstream clip(today, std::ios::binary);
    if (!clip) {
      std::fprintf(stderr, "fake_site: cannot read the clip %s\n", today.c_str());
      return 2;
    }
    options.today_video.assign(std::istreambuf_iterator<char>(clip),
                               std::istreambuf_iterator<char>());
  }

  // Installed before the port is printed, so a parent that stops the program as soon as it reads
  // the port gets a normal exit, not the signal's default action.
  std::signal(SIGTERM, stop);
  std::signal(SIGINT, stop);
  clipwell::test::TFakeSite site(options);
  std::printf("port %u\n", site.port());
  // Stdout to a pipe is fully buffered; without the flush, a parent waiting for the port would see
  // nothing while the program sits in pause().
  std::fflush(stdout);
  while (!stopping) ::pause();
  return 0;
}
