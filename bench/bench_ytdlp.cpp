// The road a job takes on a page that only yt-dlp knows, against what users of yt-dlp run, on
// one local page whose stream nginx holds back per connection (limit_rate): 64 MiB at 4 MiB/s.
//   - "clipwell": yt-dlp asked about the page as the job asks it (ask_ytdlp), then the job's
//     transfer stage with the stream's header lines, as the user runs it (a shown main window on
//     Qt's offscreen platform); no conversion. The yt-dlp step is timed on its own;
//   - "yt-dlp": yt-dlp --ignore-config --no-part -o FILE -- PAGE, as its users run it;
//   - "yt-dlp+aria2c": the same with --downloader aria2c --downloader-args
//     "aria2c:-x4 -s4 -k1M".
// Rounds of the three in turn, each round begun by the next of them; each prints its median, and
// every run's file must match the served body byte for byte, or the benchmark stops. Beside them
// stand the ratios with their targets, what the yt-dlp step costs, and the physical limits: the
// body over each one's connections at the rate, and unthrottled over loopback (curl from the same
// nginx, once a round).
//
//   bench_ytdlp [rounds]     (default 5)
//
// Every run is a fresh process of its own (yt-dlp, or this program in its "road" mode), so its
// time includes its start. nginx runs from a private prefix and configuration in a temporary
// folder, on 127.0.0.1 and a free port. Each tool runs without a shell, in this process's
// environment without proxy variables and with no_proxy=*.

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "bench_support.h"
#include "download/transfer/segmented_transfer.h"
#include "job/job.h"
#include "resolve/ytdlp.h"

namespace {

using namespace clipwell;
using namespace clipwell::bench;
using TClock = std::chrono::steady_clock;

constexpr int body_mib = 64;
constexpr int rate_mib = 4;  // per connection
constexpr int default_rounds = 5;
constexpr double target_against_ytdlp = 0.35;
constexpr double target_against_aria2c = 1.00;
constexpr int aria2c_connections = 4;  // -x4 -s4
constexpr int ytdlp_connections = 1;   // its own downloader: one GET

double seconds_since(TClock::time_point start) {
  return std::chrono::duration<double>(TClock::now() - start).count();
}

// The job's road as far as the download: yt-dlp for the page, then our transfer of the stream
// it names, with the site's header lines. Beside the file go the seconds of both steps.
int take_the_road(int argc, char** argv, const std::string& page, const std::string& file) {
  TShownStage stage(argc, argv);
  const std::string program = find_ytdlp("");
  const auto asked = TClock::now();
  const TYtdlpResult result = ask_ytdlp({program, page, {}, nullptr});
  const double ytdlp_seconds = seconds_since(asked);
  if (result.outcome != TYtdlpResult::TOutcome::found) {
    std::fprintf(stderr, "bench_ytdlp: yt-dlp found no video: %s\n", result.message.c_str());
    return 1;
  }
  const std::vector<TYtdlpStream>& streams = result.video.streams;
  if (streams.size() != 1 || streams.front().kind != TStreamKind::direct) {
    std::fprintf(stderr, "bench_ytdlp: yt-dlp named %zu streams, not one over HTTP\n",
                 streams.size());
    return 1;
  }
  const TYtdlpStream& stream = streams.front();
  const auto fetched = TClock::now();
  auto client = stage.session();
  client->set_site_headers(sendable_site_headers(stream.header_lines), stream.address);
  const TTransferOutcome outcome = stage.transfer(*client, stream.address, page, file);
  const double transfer_seconds = seconds_since(fetched);
  std::ofstream(file + ".steps") << ytdlp_seconds << ' ' << transfer_seconds;
  return stage.shown() && !outcome.stopped && outcome.in_order == outcome.total ? 0 : 1;
}

struct TSteps {
  double ytdlp = 0;
  double transfer = 0;
};

TSteps steps_of(const std::string& file) {
  TSteps steps;
  std::ifstream in(file + ".steps");
  if (!(in >> steps.ytdlp >> steps.transfer))
    throw TBenchError("the road left no times of its steps beside " + file);
  return steps;
}

double median_of(std::vector<double> values) {
  std::vector<TRun> runs;
  for (const double value : values) runs.push_back({value, 0});
  return median(runs).seconds;
}

// yt-dlp's output template: a literal path, whatever characters the temporary folder has.
std::string as_template(const std::string& path) {
  std::string escaped;
  for (const char c : path) escaped += c == '%' ? std::string("%%") : std::string(1, c);
  return escaped;
}

void print_seconds(const char* what, const std::vector<double>& values) {
  std::printf("  %-34s %7.3f s  runs:", what, median_of(values));
  for (const double value : values) std::printf(" %.3f", value);
  std::printf(" s\n");
}

void measure(const std::string& self, int rounds) {
  const std::string ytdlp = find_ytdlp("");
  if (ytdlp.empty() || !installed("nginx") || !installed("aria2c") || !installed("curl"))
    throw TBenchError("yt-dlp, nginx, aria2c and curl are needed (scripts/setup installs them)");
  const TNginxPrefix served_from;
  const std::filesystem::path& prefix = served_from.folder;
  std::filesystem::remove_all(prefix);
  std::filesystem::create_directories(prefix / "www");
  std::ofstream(prefix / "www" / "watch.html")
      << "<html><head><title>Bench clip</title></head><body><video src=\"/clip.mp4\"></video>"
         "</body></html>";
  const std::int64_t size = std::int64_t{body_mib} << 20;
  const auto served = prefix / "www" / "clip.mp4";
  write_body(served, size);

  TScratch scratch;
  std::vector<TRun> road, alone, aria2c, loopback;
  std::vector<double> ytdlp_step, transfer_step;
  const TNginx nginx(prefix, std::to_string(rate_mib) + "m");
  const std::string base = "http://127.0.0.1:" + std::to_string(nginx.port());
  const std::string page = base + "/watch.html";
  const std::vector<std::function<void()>> turns = {
      [&] {
        const std::string file = scratch.fresh_file() + ".mp4";
        road.push_back(run({self, "road", page, file}));
        check_same(file, served, "clipwell");
        const TSteps steps = steps_of(file);
        ytdlp_step.push_back(steps.ytdlp);
        transfer_step.push_back(steps.transfer);
      },
      [&] {
        const std::string file = scratch.fresh_file() + ".mp4";
        alone.push_back(
            run({ytdlp, "--ignore-config", "--no-part", "-o", as_template(file), "--", page},
                TOutput::discarded));
        check_same(file, served, "yt-dlp");
      },
      [&] {
        const std::string file = scratch.fresh_file() + ".mp4";
        aria2c.push_back(
            run({ytdlp, "--ignore-config", "--no-part", "--downloader", "aria2c",
                 "--downloader-args", "aria2c:-x4 -s4 -k1M", "-o", as_template(file), "--", page},
                TOutput::discarded));
        check_same(file, served, "yt-dlp with aria2c");
      }};
  for (int round = 0; round < rounds; ++round) {
    for (std::size_t turn = 0; turn < turns.size(); ++turn) turns[(round + turn) % turns.size()]();
    const std::string file = scratch.fresh_file();
    loopback.push_back(run({"curl", "-s", "-o", file, base + "/free/clip.mp4"}));
    check_same(file, served, "curl");
    std::printf("round %d of %d done\n", round + 1, rounds);
    std::fflush(stdout);
  }

  const int clipwell_connections = TSegmentPolicy{}.max_connections;
  const auto limit = [&](int connections) {
    return static_cast<double>(body_mib) / (connections * rate_mib);
  };
  std::printf("%d MiB at %d MiB/s per connection, %d rounds, medians:\n", body_mib, rate_mib,
              rounds);
  report("clipwell", size, road);
  report("yt-dlp", size, alone);
  report("yt-dlp+aria2c", size, aria2c);
  const double seconds = median(road).seconds;
  ratio("clipwell/yt-dlp", seconds / median(alone).seconds, target_against_ytdlp);
  ratio("clipwell/aria2c", seconds / median(aria2c).seconds, target_against_aria2c);
  std::printf("what the yt-dlp step costs clipwell:\n");
  print_seconds("yt-dlp asked (ask_ytdlp)", ytdlp_step);
  print_seconds("our transfer of the stream", transfer_step);
  std::printf("  %-34s %7.1f %%\n", "yt-dlp's part of clipwell's median",
              100 * median_of(ytdlp_step) / seconds);
  std::printf(
      "physical limits (the body at the rate; nginx sends each connection's first\n"
      "second at once, so a run can beat them by up to a second):\n");
  std::printf("  %-34s %7.3f s\n", "1 connection (yt-dlp alone)", limit(ytdlp_connections));
  std::printf("  %-34s %7.3f s\n", "4 connections (aria2c -x4 -s4)", limit(aria2c_connections));
  const std::string ours = std::to_string(clipwell_connections) + " connections (clipwell at most)";
  std::printf("  %-34s %7.3f s\n", ours.c_str(), limit(clipwell_connections));
  print_seconds("loopback unthrottled (curl)", [&] {
    std::vector<double> values;
    for (const TRun& run : loopback) values.push_back(run.seconds);
    return values;
  }());
  ratio("clipwell/limit", seconds / limit(clipwell_connections), std::nullopt);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4 && std::string(argv[1]) == "road")
    return take_the_road(argc, argv, argv[2], argv[3]);
  const int rounds = argc == 2 ? std::atoi(argv[1]) : default_rounds;
  if (argc > 2 || rounds < 1) {
    std::fprintf(stderr, "usage: bench_ytdlp [rounds]   (default %d)\n", default_rounds);
    return 2;
  }
  try {
    measure(std::filesystem::read_symlink("/proc/self/exe").string(), rounds);
  } catch (const std::exception& error) {
    std::fprintf(stderr, "bench_ytdlp: %s\n", error.what());
    return 1;
  }
  return 0;
}
