// The embedded converter: its extraction and the conversion run, with the FFmpeg that the build
// carries, on clips made by FFmpeg's own test sources.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QApplication>
#include <QCursor>
#include <QTimer>
#include <fstream>
#include <map>
#include <random>
#include <regex>
#include <tuple>

#include "app/job_texts.h"
#include "app/main_unit.h"
#include "convert/converter.h"
#include "dialogs.h"
#include "failures.h"
#include "fake_site.h"
#include "fat_mount.h"
#include "form_setup.h"
#include "media.h"
#include "process.h"
#include "temp_folder.h"

namespace clipwell {

// For the messages of failed expectations.
void PrintTo(const TInputStreams& streams, std::ostream* out) {
  for (const auto& [kind, stream] : {std::pair("video", &streams.video), {"sound", &streams.audio}})
    *out << kind << " "
         << (*stream ? std::to_string((*stream)->input) + ":" + std::to_string((*stream)->index) +
                           " " + (*stream)->codec
                     : "none")
         << "; ";
}

namespace {

namespace fs = std::filesystem;

TEST(RandomName, FollowsTheMaskAndReachesEveryCharacterOfEachPool) {
  const std::string all = "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ";
  const std::map<char, std::string> pools = {{'1', all.substr(36)},
                                             {'2', all.substr(10, 26)},
                                             {'3', all.substr(10)},
                                             {'4', all.substr(0, 10)},
                                             {'5', all.substr(0, 10) + all.substr(36)},
                                             {'6', all.substr(0, 36)},
                                             {'7', all},
                                             {'8', all},
                                             {'9', all}};
  const std::string mask = "123456789";
  std::vector<std::set<char>> seen(mask.size());
  for (int i = 0; i < 4000; ++i) {
    const std::string name = random_name(mask);
    ASSERT_EQ(name.size(), mask.size());
    for (std::size_t p = 0; p < mask.size(); ++p) {
      ASSERT_NE(pools.at(mask[p]).find(name[p]), std::string::npos) << name << " at " << p;
      seen[p].insert(name[p]);
    }
  }
  for (std::size_t p = 0; p < mask.size(); ++p)
    EXPECT_EQ(seen[p].size(), pools.at(mask[p]).size()) << "mask digit " << mask[p];
  EXPECT_EQ(random_name(""), "");
}

TEST(Extraction, WritesTheConverterUnderARandomOwnerOnlyName) {
  test::TTempFolder folder;
  const TSaveFolder save_folder(folder.str());
  const TConverterFile first_file = extract_converter(save_folder);
  const TConverterFile second_file = extract_converter(save_folder);
  const std::string first = first_file.path(), second = second_file.path();
  EXPECT_NE(first, second);
  // Hidden: a leading dot.
  const std::regex pattern("\\.[A-Z][a-z][a-zA-Z][0-9][0-9A-Z][0-9a-z]_qrtx\\.exe");
  for (const std::string& path : {first, second}) {
    EXPECT_EQ(fs::path(path).parent_path(), folder.path());
    EXPECT_TRUE(std::regex_match(fs::path(path).filename().string(), pattern)) << path;
    struct stat info {};
    ASSERT_EQ(::stat(path.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0700u);
  }
  EXPECT_EQ(test::read_file(first), test::read_file(CLIPWELL_CONVERTER_FILE));
}

TEST(Extraction, NeverWritesThroughAnExistingFileOrLink) {
  test::TTempFolder folder;
  test::write_file(folder / "taken", "mine");
  fs::create_symlink(folder / "elsewhere", folder / "link");
  for (const char* name : {"taken", "link"}) {
    EXPECT_EQ(test::failure_message(
                  [&] { extract_resource("EXEFILE", "_QRTX", (folder / name).string()); }),
              "Cannot create file \"" + (folder / name).string() + "\". File exists");
  }
  EXPECT_EQ(test::read_file(folder / "taken"), "mine");
  EXPECT_FALSE(fs::exists(folder / "elsewhere"));
}

// Another clipwell sweeping the folder for leftovers, for the test below: this same program run
// with the folder in its environment. It sweeps until the folder holds "done", or a minute.
TEST(Extraction, SweeperOfTheFolderInTheEnvironment) {
  const char* folder = std::getenv("CLIPWELL_TEST_SWEEP");
  if (!folder) GTEST_SKIP() << "run by AConverterIsNeverSweptWhileItsJobHoldsIt";
  const TSaveFolder save_folder(folder);
  const auto until = std::chrono::steady_clock::now() + std::chrono::minutes(1);
  std::ofstream(fs::path(folder) / "sweeping").put('1');
  while (!fs::exists(fs::path(folder) / "done") && std::chrono::steady_clock::now() < until)
    remove_leftover_working_files(save_folder);
}

// The lock that tells a running job's converter from a leftover is held at every moment, also
// while it passes from the descriptor that wrote the converter to the one that runs it: another
// process sweeping the folder all the while never takes a converter that a job holds.
TEST(Extraction, AConverterIsNeverSweptWhileItsJobHoldsIt) {
  test::TTempFolder folder;
  const TSaveFolder save_folder(folder.str());
  test::TChildProcess sweeper(
      {"/proc/self/exe", "--gtest_filter=*SweeperOfTheFolderInTheEnvironment"},
      {{"CLIPWELL_TEST_SWEEP", folder.str()}});
  ASSERT_TRUE(
      test::wait_until([&] { return fs::exists(folder / "sweeping"); }, std::chrono::seconds(30)))
      << "the sweeper did not start";
  for (int round = 0; round < 150; ++round) {
    TConverterFile converter = extract_converter(save_folder);
    EXPECT_TRUE(fs::exists(converter.path())) << "round " << round;
    EXPECT_EQ(fs::file_size(converter.path()), fs::file_size(CLIPWELL_CONVERTER_FILE));
  }
  test::write_file(folder / "done", "");
  EXPECT_TRUE(sweeper.ended_within(std::chrono::seconds(30)));
}

// The sweep takes only the names clipwell makes: a dot, six characters its mask can give,
// "_qrtx" and one of its endings. A name like it without the dot is someone else's file.
TEST(Sweep, TakesOnlyTheHiddenNamesClipwellMakes) {
  test::TTempFolder folder;
  const struct {
    const char* name;
    bool swept;
  } cases[] = {
      {".AbC12x_qrtx.exe", true},   {".AbC12x_qrtx.part", true}, {".ZzZ99z_qrtx.exe", true},
      {"AbC12x_qrtx.exe", false},   {"AbC12x_qrtx.part", false}, {"ZzZ99z_qrtx.part", false},
      {"..AbC12x_qrtx.exe", false}, {"_AbC12x_qrtx.exe", false}, {".AbC12x_qrtx.exe.bak", false},
      {".AbC12_qrtx.exe", false},   // five characters
      {".abC12x_qrtx.exe", false},  // a lower-case letter where the mask wants upper case
      {"._qrtx.part", false},
  };
  std::set<std::string> kept;
  for (const auto& c : cases) {
    test::write_file(folder / c.name, "someone's");
    if (!c.swept) kept.insert(c.name);
  }
  remove_leftover_working_files(TSaveFolder(folder.str()));
  EXPECT_EQ(folder.names(), kept);
  for (const std::string& name : kept) EXPECT_EQ(test::read_file(folder / name), "someone's");
}

TEST(Extraction, FailsClearlyWithoutResourceOrFolder) {
  test::TTempFolder folder;
  EXPECT_EQ(test::failure_message(
                [&] { extract_resource("exefile", "_nothere", (folder / "x").string()); }),
            "Resource _nothere not found");
  const std::string missing = (folder / "gone").string();
  EXPECT_EQ(test::failure_message([&] { TSaveFolder gone(missing); }),
            "The save folder \"" + missing + "\" does not exist. Choose another folder");
}

TEST(Conversion, KeepsTheLastLineOfTheErrorOutputAlone) {
  const std::string long_line(TLastLine::max_length + 50, 'x');
  const std::pair<std::vector<std::string>, std::string> cases[] = {
      {{}, ""},
      {{"first\nsecond\n"}, "second"},
      {{"sec", "ond line\n  \n\n"}, "second line"},  // blank lines do not count
      {{"frame=1\rframe=2\r", "Conversion failed!\n"}, "Conversion failed!"},
      {{"whole\nstill being written"}, "still being written"},
      {{"tab\there \x1b[0mcoloured\n"}, "tabhere [0mcoloured"},  // no control characters
      {{long_line + "\n"}, long_line.substr(0, TLastLine::max_length)},
      {{std::string(TLastLine::max_length - 1, 'a') + "\xc3\xa9\n"},  // "é" cut in two
       std::string(TLastLine::max_length - 1, 'a')},
  };
  for (const auto& [pieces, line] : cases) {
    TLastLine last;
    for (const std::string& piece : pieces) last.add(piece);
    EXPECT_EQ(last.line(), line) << ::testing::PrintToString(pieces);
  }
}

TEST(Conversion, ARunKeepsOnlyTheLastLineOfMuchErrorOutput) {
  // Far more than a pipe holds, so the output must be read while the program runs.
  const TRunResult run = run_and_wait("sh", {"-c",
                                             "yes 'a line of chatter' | head -n 200000 >&2; "
                                             "echo 'the last words' >&2; exit 3"});
  EXPECT_TRUE(run.started);
  EXPECT_EQ(run.exit_code, 3);
  EXPECT_EQ(run.last_line, "the last words");
}

TEST(Conversion, ArgumentsByFormat) {
  const std::string in = "/v/My clip.avi_", out = "/v/My clip.avi";
  using TArgs = std::vector<std::string>;
  EXPECT_EQ(converter_arguments(0, in, out),
            (TArgs{"-y", "-i", in, "-vtag", "XVID", "-f", "avi", out}));
  EXPECT_EQ(converter_arguments(1, in, out),
            (TArgs{"-y", "-i", in, "-vcodec", "mpeg1video", "-r", "30", "-f", "mpeg", out}));
  EXPECT_EQ(converter_arguments(3, in, out),
            (TArgs{"-y", "-i", in, "-b", "500k", "-f", "asf", out}));
  EXPECT_TRUE(converter_arguments(2, in, out).empty());
  EXPECT_TRUE(converter_arguments(4, in, out).empty());
  EXPECT_TRUE(converter_arguments(6, in, out).empty());
}

// MP4, MP3 and a remuxed FLV copy what their container holds and encode the rest; the video and
// the sound that came apart are joined from two inputs.
TEST(Conversion, ArgumentsByTheStreamsFound) {
  using TArgs = std::vector<std::string>;
  const std::string v = "/proc/self/fd/5", a = "/proc/self/fd/6", out = "/proc/self/fd/7";
  const TInputStream h264{0, 0, "h264"}, vp9{0, 0, "vp9"}, aac{0, 1, "aac"}, opus{0, 1, "opus"},
      mp3{0, 2, "mp3"}, flv1{0, 1, "flv1"}, apart_aac{1, 0, "aac"}, apart_opus{1, 0, "opus"};
  const struct {
    const char* what;
    int format;
    TArgs inputs;
    std::optional<TInputStreams> streams;
    TArgs arguments;  // after "-y" and the inputs
  } cases[] = {
      {"MP4 copies H.264 and AAC",
       4,
       {v},
       TInputStreams{h264, aac},
       {"-map", "0:0", "-c:v", "copy", "-map", "0:1", "-c:a", "copy", "-f", "mp4", out}},
      {"MP4 encodes VP9 and Opus",
       4,
       {v},
       TInputStreams{vp9, opus},
       {"-map", "0:0", "-c:v", "mpeg4", "-q:v", "3", "-map", "0:1", "-c:a", "aac", "-f", "mp4",
        out}},
      {"MP4 copies H.264 and encodes Opus",
       4,
       {v},
       TInputStreams{h264, opus},
       {"-map", "0:0", "-c:v", "copy", "-map", "0:1", "-c:a", "aac", "-f", "mp4", out}},
      {"MP4 of sound alone",
       4,
       {v},
       TInputStreams{{}, mp3},
       {"-map", "0:2", "-c:a", "aac", "-f", "mp4", out}},
      {"MP4 joins the sound apart",
       4,
       {v, a},
       TInputStreams{h264, apart_aac},
       {"-map", "0:0", "-c:v", "copy", "-map", "1:0", "-c:a", "copy", "-shortest", "-f", "mp4",
        out}},
      {"MP4 of nothing", 4, {v}, TInputStreams{}, {}},
      {"MP4 unprobed", 4, {v}, std::nullopt, {}},
      {"MP3 encodes Opus",
       5,
       {v},
       TInputStreams{vp9, opus},
       {"-map", "0:1", "-c:a", "libmp3lame", "-f", "mp3", out}},
      {"MP3 copies MP3",
       5,
       {v},
       TInputStreams{h264, mp3},
       {"-map", "0:2", "-c:a", "copy", "-f", "mp3", out}},
      {"MP3 takes the sound apart",
       5,
       {v, a},
       TInputStreams{vp9, apart_opus},
       {"-map", "1:0", "-c:a", "libmp3lame", "-f", "mp3", out}},
      {"MP3 without sound", 5, {v}, TInputStreams{h264, {}}, {}},
      {"FLV copies H.264 and AAC",
       2,
       {v},
       TInputStreams{h264, aac},
       {"-map", "0:0", "-c:v", "copy", "-map", "0:1", "-c:a", "copy", "-f", "flv", out}},
      {"FLV copies Sorenson H.263 and MP3",
       2,
       {v},
       TInputStreams{flv1, mp3},
       {"-map", "0:1", "-c:v", "copy", "-map", "0:2", "-c:a", "copy", "-f", "flv", out}},
      {"FLV encodes VP9 and Opus",
       2,
       {v},
       TInputStreams{vp9, opus},
       {"-map", "0:0", "-c:v", "flv", "-q:v", "3", "-map", "0:1", "-c:a", "libmp3lame", "-ar",
        "44100", "-f", "flv", out}},
      {"AVI joins the sound apart",
       0,
       {v, a},
       std::nullopt,
       {"-map", "0:v:0", "-map", "1:a:0", "-shortest", "-vtag", "XVID", "-f", "avi", out}},
      {"MPEG joins the sound apart",
       1,
       {v, a},
       std::nullopt,
       {"-map", "0:v:0", "-map", "1:a:0", "-shortest", "-vcodec", "mpeg1video", "-r", "30", "-f",
        "mpeg", out}},
      {"WMV joins the sound apart",
       3,
       {v, a},
       std::nullopt,
       {"-map", "0:v:0", "-map", "1:a:0", "-shortest", "-b", "500k", "-f", "asf", out}},
      {"AVI from one input, as ever",
       0,
       {v},
       TInputStreams{h264, aac},
       {"-vtag", "XVID", "-f", "avi", out}},
      {"three inputs", 0, {v, a, a}, std::nullopt, {}},
      {"another index", 6, {v}, TInputStreams{h264, aac}, {}},
  };
  for (const auto& c : cases) {
    TArgs wanted;
    if (!c.arguments.empty()) {
      wanted = {"-y"};
      for (const std::string& input : c.inputs) wanted.insert(wanted.end(), {"-i", input});
      wanted.insert(wanted.end(), c.arguments.begin(), c.arguments.end());
    }
    EXPECT_EQ(converter_arguments(c.format, c.inputs, out, c.streams), wanted) << c.what;
  }
  EXPECT_EQ(probe_arguments({v, a}), (TArgs{"-hide_banner", "-i", v, "-i", a}));
}

// The converter's report of its inputs, as FFmpeg writes it: the first video of the download
// (never a cover picture) and the first sound of the last input. A file's own metadata, however
// it is made, never passes for a stream, and an input the converter could not read gives nothing.
TEST(Conversion, ReadsWhatTheConverterReportsOfItsInputs) {
  const std::string webm =
      "Input #0, matroska,webm, from '/proc/self/fd/5':\n"
      "  Metadata:\n"
      "    ENCODER         : Lavf59.27.100\n"
      "  Duration: 00:00:01.01, start: -0.007000, bitrate: 126 kb/s\n"
      "  Stream #0:0: Video: vp9 (Profile 0), yuv420p(tv, progressive), 160x120, SAR 1:1 DAR "
      "4:3, 15 fps, 15 tbr, 1k tbn\n"
      "    Metadata:\n"
      "      DURATION        : 00:00:01.007000000\n"
      "  Stream #0:1: Audio: opus, 48000 Hz, mono, fltp\n";
  const std::string mp4 =
      "Input #1, mov,mp4,m4a,3gp,3g2,mj2, from '/proc/self/fd/6':\r\n"
      "  Stream #1:0[0x1](und): Audio: aac (LC) (mp4a / 0x6134706D), 44100 Hz, mono, fltp, 70 "
      "kb/s (default)\r\n"
      "  Stream #1:1[0x2](und): Audio: mp3 (mp4a / 0x6134706D), 44100 Hz\r\n";
  const std::string cover =
      "Input #0, mov,mp4,m4a,3gp,3g2,mj2, from 'x':\n"
      "  Stream #0:0[0x1](und): Video: mjpeg (Baseline), yuvj420p(pc), 300x300, 90k tbn (attached "
      "pic)\n"
      "  Stream #0:1[0x2](eng): Data: none (rtp  / 0x20707472)\n"
      "  Stream #0:2[0x3](und): Video: h264 (High) (avc1 / 0x31637661), yuv420p, 1920x1080\n"
      "  Stream #0:3[0x4](und): Audio: aac (LC), 48000 Hz, stereo, fltp (default)\n";
  const std::string planted =
      "Input #0, flv, from 'x':\n"
      "  Metadata:\n"
      "    title           : one\n"
      "                    :   Stream #0:0: Video: h264\n"
      "    Stream #0:7: Audio: aac: made up\n"
      "  Stream #0:0: Video: flv1, yuv420p, 160x120, 200 kb/s, 15 fps\n"
      "  Stream #0:1: Audio: mp3, 44100 Hz, stereo, fltp, 128 kb/s\n";
  const TInputStream vp9{0, 0, "vp9"}, opus{0, 1, "opus"};
  const struct {
    const char* what;
    std::string report;
    std::size_t inputs;
    std::optional<TInputStreams> found;
  } cases[] = {
      {"WebM", webm + "At least one output file must be specified\n", 1, TInputStreams{vp9, opus}},
      {"the sound apart", webm + mp4, 2, TInputStreams{vp9, TInputStream{1, 0, "aac"}}},
      {"the second input missing", webm, 2, std::nullopt},
      {"a cover picture and data", cover, 1,
       TInputStreams{TInputStream{0, 2, "h264"}, TInputStream{0, 3, "aac"}}},
      {"metadata that looks like streams", planted, 1,
       TInputStreams{TInputStream{0, 0, "flv1"}, TInputStream{0, 1, "mp3"}}},
      {"sound alone", "Input #0, mp3, from 'x':\n  Stream #0:0: Audio: mp3, 44100 Hz\n", 1,
       TInputStreams{{}, TInputStream{0, 0, "mp3"}}},
      {"no streams", "Input #0, flv, from 'x':\n  Duration: N/A\n", 1, TInputStreams{}},
      {"unreadable", "/proc/self/fd/5: Invalid data found when processing input\n", 1,
       std::nullopt},
      {"nothing", "", 1, std::nullopt},
      {"cut short", "Input #0, matroska,webm, from 'x':\n  Stream #0:0: Vid", 1, TInputStreams{}},
  };
  for (const auto& c : cases) EXPECT_EQ(read_input_report(c.report, c.inputs), c.found) << c.what;
}

struct TConversionFixture : ::testing::Test {
  static inline std::string clip;
  static void SetUpTestSuite() {
    clip = (fs::temp_directory_path() / ("clipwell-clip-" + std::to_string(::getpid()) + ".flv"))
               .string();
    ASSERT_TRUE(test::make_flv_clip(clip));
  }
  static void TearDownTestSuite() { fs::remove(clip); }

  test::TTempFolder folder;
  test::TBoxAnswerer boxes;
  T_mainForm form;

  // A video that keeps the converter busy for a while, for the site to serve.
  bool make_long_video(test::TFakeSiteOptions& options) {
    const std::string long_clip = (folder / "long.flv").string();
    if (!test::make_flv_clip(long_clip, 20, "320x240")) return false;
    options.video = test::read_file(long_clip);
    fs::remove(long_clip);
    return true;
  }

  // The job's last step on the download at name + "_", with a Yes to whatever is at the target.
  // services_road: the download came from the old services, whose Flash video FLV takes on trust.
  void finish(TConverterFile converter, const std::string& name, int format,
              bool services_road = false) {
    const TSaveFolder save_folder(folder.str());
    TFileStream download(save_folder, name + "_", TFileStream::TCreate::resumable);
    form.disable_all();
    TStopSignal abandon;
    make_output(std::move(converter), download,
                {save_folder, name, save_folder.entry(name), false, services_road}, format, form,
                abandon);
  }

  // A download as the transfer leaves it, then the job's last two steps.
  std::string convert(const std::string& name, int format, const std::string& video,
                      bool services_road = false) {
    test::write_file(folder / (name + "_"), video);
    const TSaveFolder save_folder(folder.str());
    finish(extract_converter(save_folder), name, format, services_road);
    return (folder / name).string();
  }

  // The same for a video whose sound came as a file of its own, at name + ".sound_".
  std::string convert_apart(const std::string& name, int format, const std::string& video,
                            const std::string& sound) {
    test::write_file(folder / (name + "_"), video);
    test::write_file(folder / (name + ".sound_"), sound);
    const TSaveFolder save_folder(folder.str());
    TFileStream download(save_folder, name + "_", TFileStream::TCreate::resumable);
    TFileStream apart(save_folder, name + ".sound_", TFileStream::TCreate::resumable);
    form.disable_all();
    TStopSignal abandon;
    make_output(extract_converter(save_folder), download,
                {save_folder, name, save_folder.entry(name)}, format, form, abandon, &apart);
    return (folder / name).string();
  }

  // What ffprobe says of those bytes.
  test::TProbe probe_of(const std::string& bytes) {
    test::write_file(folder / "look", bytes);
    const test::TProbe found = test::probe((folder / "look").string());
    fs::remove(folder / "look");
    return found;
  }

  // A clip made with FFmpeg's test sources in those output options, as its bytes.
  std::string clip_of(const std::string& options) {
    const std::string path = (folder / "made").string();
    EXPECT_TRUE(test::make_clip(path, options)) << options;
    std::string bytes = test::read_file(path);
    fs::remove(path);
    return bytes;
  }
};

// Clips as sites serve them today: picture and sound together, or each alone.
constexpr const char* vp9_opus_webm = "-c:v libvpx-vp9 -pix_fmt yuv420p -c:a libopus -f webm";
constexpr const char* h264_aac_mp4 = "-c:v libx264 -pix_fmt yuv420p -c:a aac -f mp4";
constexpr const char* vp9_webm = "-an -c:v libvpx-vp9 -pix_fmt yuv420p -f webm";
constexpr const char* opus_webm = "-vn -c:a libopus -f webm";
constexpr const char* h264_mp4 = "-an -c:v libx264 -pix_fmt yuv420p -f mp4";
constexpr const char* aac_m4a = "-vn -c:a aac -f mp4";
constexpr const char* mp4_container = "mov,mp4,m4a,3gp,3g2,mj2";

// What ffprobe says of each packet of a file's first stream of a type ("v" or "a"): the hash of
// its bytes, in order.
std::vector<std::string> packet_hashes(const std::string& path, const char* type) {
  const std::string listed = test::run_command(
      std::string("ffprobe -v error -select_streams ") + type +
      ":0 -show_entries packet=data_hash -show_data_hash MD5 -of csv=p=0 '" + path + "'");
  std::vector<std::string> hashes;
  const std::regex hash("MD5:[0-9a-f]{32}");
  for (auto it = std::sregex_iterator(listed.begin(), listed.end(), hash);
       it != std::sregex_iterator(); ++it)
    hashes.push_back(it->str());
  return hashes;
}

// WebM with VP9 and Opus and MP4 with H.264 and AAC, as sites serve them, become each format:
// AVI and MP3 by encoding, MP4 and FLV copying what their container holds and encoding the rest.
TEST_F(TConversionFixture, TodaysStreamsBecomeEachFormat) {
  const std::string webm = clip_of(vp9_opus_webm), mp4 = clip_of(h264_aac_mp4);
  const auto holds = [this](const std::string& bytes) {
    const test::TProbe found = probe_of(bytes);
    return found.container + " " + found.video_codec + " " + found.audio_codec;
  };
  ASSERT_EQ(holds(webm), "matroska,webm vp9 opus");
  ASSERT_EQ(holds(mp4), std::string(mp4_container) + " h264 aac");
  const struct {
    const char* source;
    const std::string* video;
    int format;
    const char* name;
    const char* container;
    const char* video_codec;  // empty: no video
    const char* audio_codec;
  } cases[] = {
      {"WebM", &webm, 0, "clip.avi", "avi", "mpeg4", "mp3"},
      {"WebM", &webm, 4, "clip.mp4", mp4_container, "mpeg4", "aac"},
      {"WebM", &webm, 5, "clip.mp3", "mp3", "", "mp3"},
      {"WebM", &webm, 2, "clip.flv", "flv", "flv1", "mp3"},
      {"MP4", &mp4, 0, "clip.avi", "avi", "mpeg4", "mp3"},
      {"MP4", &mp4, 4, "clip.mp4", mp4_container, "h264", "aac"},
      {"MP4", &mp4, 5, "clip.mp3", "mp3", "", "mp3"},
      {"MP4", &mp4, 2, "clip.flv", "flv", "h264", "aac"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.source) + " to " + c.name);
    const std::string target = convert(c.name, c.format, *c.video);
    EXPECT_EQ(folder.names(), std::set<std::string>{c.name});
    const test::TProbe found = test::probe(target);
    EXPECT_EQ(found.container, c.container);
    EXPECT_EQ(found.video_codec, c.video_codec);
    EXPECT_EQ(found.audio_codec, c.audio_codec);
    EXPECT_NEAR(found.duration, 1.0, 0.2);
    EXPECT_TRUE(form.StartAdvToolButton->isEnabled());
    fs::remove(target);
  }
}

// MP4 and FLV from H.264 and AAC carry the very packets of the download, none encoded again;
// AVI, which encodes, shows that the comparison tells the two apart.
TEST_F(TConversionFixture, H264AndAacAreCopiedPacketForPacket) {
  const std::string mp4 = clip_of(h264_aac_mp4);
  test::write_file(folder / "source", mp4);
  const std::string source = (folder / "source").string();
  const auto video = packet_hashes(source, "v"), audio = packet_hashes(source, "a");
  ASSERT_EQ(video.size(), 15u);  // a second at 15 frames a second
  ASSERT_GT(audio.size(), 10u);
  const struct {
    int format;
    const char* name;
    bool copied;
  } cases[] = {{4, "clip.mp4", true}, {2, "clip.flv", true}, {0, "clip.avi", false}};
  for (const auto& c : cases) {
    const std::string target = convert(c.name, c.format, mp4);
    EXPECT_EQ(packet_hashes(target, "v") == video, c.copied) << c.name;
    EXPECT_EQ(packet_hashes(target, "a") == audio, c.copied) << c.name;
    fs::remove(target);
  }
}

// FLV is the download itself only when that is Flash video, or something the converter cannot
// read at all from the services' own roads (as the old services' streams were taken on trust); a
// video in another container is remuxed, so that the file's container always matches its name.
TEST_F(TConversionFixture, FlvIsTheDownloadOnlyWhenItHoldsFlashVideo) {
  const std::string flv = test::read_file(clip), mp4 = clip_of(h264_aac_mp4),
                    webm = clip_of(vp9_opus_webm), bytes(5000, 'v');
  const struct {
    const char* what;
    const std::string* download;
    bool same_bytes;
    const char* container;  // empty: not a video
  } cases[] = {
      {"Flash video", &flv, true, "flv"},
      {"H.264 and AAC in MP4", &mp4, false, "flv"},
      {"VP9 and Opus in WebM", &webm, false, "flv"},
      {"bytes the converter cannot read", &bytes, true, ""},
  };
  for (const auto& c : cases) {
    const std::string target = convert("clip.flv", 2, *c.download, true);
    EXPECT_EQ(folder.names(), std::set<std::string>{"clip.flv"}) << c.what;
    EXPECT_EQ(test::read_file(target) == *c.download, c.same_bytes) << c.what;
    EXPECT_EQ(test::probe(target).container, c.container) << c.what;
    fs::remove(target);
  }
}

// Today's sites serve no Flash video: from yt-dlp's road, a download that the converter cannot
// read is a failed conversion for FLV as for every other format, the download kept and named.
// From the services' own roads it is still taken on trust and saved as it came.
TEST_F(TConversionFixture, FlvOfWhatTheConverterCannotReadIsTakenOnTrustOnlyFromTheServices) {
  std::mt19937 draw(11);
  std::string noise(300000, '\0');
  for (char& byte : noise) byte = static_cast<char>(draw());
  const std::string playlist =
      "#EXTM3U\n#EXT-X-VERSION:3\n#EXT-X-TARGETDURATION:2\n#EXT-X-MEDIA-SEQUENCE:0\n"
      "#EXTINF:2.0,\nhttps://127.0.0.1:1/hls/seg0.ts\n#EXTINF:2.0,\nseg1.ts\n#EXT-X-ENDLIST\n";
  // FFmpeg writes an MP4's index at its end: the first half holds none.
  const std::string mp4 = clip_of(h264_aac_mp4), cut = mp4.substr(0, mp4.size() / 2);
  ASSERT_EQ(cut.find("moov"), std::string::npos);
  const struct {
    const char* what;
    const std::string* download;
  } kinds[] = {{"random bytes", &noise}, {"an HLS playlist", &playlist}, {"a cut MP4", &cut}};
  const std::string kept = (folder / "clip.flv_").string();
  for (const auto& kind : kinds) {
    for (const bool services_road : {false, true}) {
      SCOPED_TRACE(std::string(kind.what) + (services_road ? " from the services" : " by yt-dlp"));
      const std::string message =
          test::failure_message([&] { convert("clip.flv", 2, *kind.download, services_road); });
      if (services_road) {
        EXPECT_EQ(message, "<no failure>");
        EXPECT_EQ(folder.names(), std::set<std::string>{"clip.flv"});
        EXPECT_TRUE(test::read_file(folder / "clip.flv") == *kind.download);
      } else {
        EXPECT_TRUE(message.starts_with("The conversion failed (the converter ended with code 1"))
            << message;
        EXPECT_TRUE(message.ends_with(". The downloaded video was kept as \"" + kept + "\""))
            << message;
        EXPECT_EQ(folder.names(), std::set<std::string>{"clip.flv_"});
        EXPECT_TRUE(test::read_file(kept) == *kind.download);
      }
      EXPECT_TRUE(form.StartAdvToolButton->isEnabled());
      for (const std::string& name : folder.names()) fs::remove(folder / name);
    }
  }
}

// A video and a sound of different lengths make a file as long as the shorter of the two, in
// every format that joins them: never a still picture over the rest of the sound, nor a video
// that runs on in silence.
TEST_F(TConversionFixture, AVideoAndASoundApartOfDifferentLengthsEndWithTheShorter) {
  // Tiny on purpose: a few small frames a second, sound at 8 kHz.
  const auto made = [this](const std::string& source, const std::string& options) {
    const std::string path = (folder / "made").string();
    EXPECT_EQ(std::system(("ffmpeg -nostdin -v error -y -f lavfi -i " + source + " " + options +
                           " '" + path + "'")
                              .c_str()),
              0)
        << source;
    std::string bytes = test::read_file(path);
    fs::remove(path);
    return bytes;
  };
  const auto video_of = [&](int seconds) {
    return made("testsrc=duration=" + std::to_string(seconds) + ":size=64x48:rate=5",
                "-c:v libx264 -pix_fmt yuv420p -f mp4");
  };
  const auto sound_of = [&](int seconds) {
    return made("sine=frequency=440:sample_rate=8000:duration=" + std::to_string(seconds),
                "-c:a aac -b:a 16k -f mp4");
  };
  const std::string short_video = video_of(5), long_video = video_of(60);
  const std::string short_sound = sound_of(5), long_sound = sound_of(60);
  const struct {
    const char* what;
    const std::string* video;
    const std::string* sound;
    int format;
    const char* name;
  } cases[] = {
      {"5 s video, 60 s sound to MP4", &short_video, &long_sound, 4, "clip.mp4"},
      {"5 s video, 60 s sound to AVI", &short_video, &long_sound, 0, "clip.avi"},
      {"5 s video, 60 s sound to MPEG", &short_video, &long_sound, 1, "clip.mpeg"},
      {"5 s video, 60 s sound to FLV", &short_video, &long_sound, 2, "clip.flv"},
      {"5 s video, 60 s sound to WMV", &short_video, &long_sound, 3, "clip.wmv"},
      {"60 s video, 5 s sound to MP4", &long_video, &short_sound, 4, "clip.mp4"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string target = convert_apart(c.name, c.format, *c.video, *c.sound);
    EXPECT_EQ(folder.names(), std::set<std::string>{c.name});
    const test::TProbe found = test::probe(target);
    EXPECT_FALSE(found.video_codec.empty());
    EXPECT_FALSE(found.audio_codec.empty());
    // Copied streams end at a whole packet, and the muxer lets one run a little past the other:
    // close to 5 s, far from 60.
    EXPECT_NEAR(found.duration, 5.0, 2.0);
    fs::remove(target);
  }
}

// A video and its sound that came apart are joined in one run of the converter; both working
// files go once the video is saved.
TEST_F(TConversionFixture, AVideoAndItsSoundApartBecomeOneFile) {
  const std::string h264 = clip_of(h264_mp4), aac = clip_of(aac_m4a), vp9 = clip_of(vp9_webm),
                    opus = clip_of(opus_webm);
  const struct {
    const char* what;
    const std::string* video;
    const std::string* sound;
    int format;
    const char* name;
    const char* container;
    const char* video_codec;
    const char* audio_codec;
  } cases[] = {
      {"H.264 and AAC to MP4", &h264, &aac, 4, "clip.mp4", mp4_container, "h264", "aac"},
      {"VP9 and Opus to MP4", &vp9, &opus, 4, "clip.mp4", mp4_container, "mpeg4", "aac"},
      {"VP9 and Opus to AVI", &vp9, &opus, 0, "clip.avi", "avi", "mpeg4", "mp3"},
      {"VP9 and Opus to WMV", &vp9, &opus, 3, "clip.wmv", "asf", "msmpeg4v3", "wmav2"},
      {"VP9 and Opus to FLV", &vp9, &opus, 2, "clip.flv", "flv", "flv1", "mp3"},
      {"H.264 and AAC to MP3", &h264, &aac, 5, "clip.mp3", "mp3", "", "mp3"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string target = convert_apart(c.name, c.format, *c.video, *c.sound);
    EXPECT_EQ(folder.names(), std::set<std::string>{c.name});
    const test::TProbe found = test::probe(target);
    EXPECT_EQ(found.container, c.container);
    EXPECT_EQ(found.video_codec, c.video_codec);
    EXPECT_EQ(found.audio_codec, c.audio_codec);
    EXPECT_NEAR(found.duration, 1.0, 0.2);
    fs::remove(target);
  }
  // H.264 and AAC apart are copied into the MP4 as they came.
  test::write_file(folder / "video", h264);
  test::write_file(folder / "sound", aac);
  const auto video = packet_hashes((folder / "video").string(), "v"),
             sound = packet_hashes((folder / "sound").string(), "a");
  fs::remove(folder / "video");
  fs::remove(folder / "sound");
  const std::string joined = convert_apart("clip.mp4", 4, h264, aac);
  EXPECT_FALSE(video.empty());
  EXPECT_EQ(packet_hashes(joined, "v"), video);
  EXPECT_EQ(packet_hashes(joined, "a"), sound);
}

// What cannot become the format keeps what was downloaded, the sound apart too, and says so.
TEST_F(TConversionFixture, WhatCannotBecomeTheFormatKeepsTheDownloadsAndSaysWhy) {
  const std::string h264 = clip_of(h264_mp4), aac = clip_of(aac_m4a);
  const std::string kept = "The downloaded video was kept as \"" + folder.str() + "/clip.";
  const struct {
    const char* what;
    int format;
    const std::string* video;
    std::string sound;  // empty: none apart
    std::string message;
  } cases[] = {
      {"MP3 of a video without sound", 5, &h264, "",
       "The download holds no sound to save as MP3. " + kept + "mp3_\""},
      {"sound that is none", 4, &h264, "no sound",
       "The conversion failed (the converter ended with code 1: Invalid data found when "
       "processing input). " +
           kept + "mp4_\". The downloaded sound was kept as \"" + folder.str() +
           "/clip.mp4.sound_\""},
      {"MP4 of no video", 4, &aac, "", ""},  // sound alone makes an MP4 of sound
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string name = c.format == 5 ? "clip.mp3" : "clip.mp4";
    const std::string message = test::failure_message([&] {
      if (c.sound.empty())
        convert(name, c.format, *c.video);
      else
        convert_apart(name, c.format, *c.video, c.sound);
    });
    EXPECT_EQ(message, c.message.empty() ? "<no failure>" : c.message);
    std::set<std::string> left = {name};
    if (!c.message.empty()) {
      left = {name + "_"};
      if (!c.sound.empty()) left.insert(name + ".sound_");
      EXPECT_TRUE(test::read_file(folder / (name + "_")) == *c.video);
    }
    EXPECT_EQ(folder.names(), left);
    EXPECT_TRUE(form.StartAdvToolButton->isEnabled());
    for (const std::string& file : left) fs::remove(folder / file);
  }
}

TEST_F(TConversionFixture, ConvertsToEachFormat) {
  struct TCase {
    int format;
    const char* name;
    const char* container;
    const char* video_codec;
    const char* video_tag;  // empty: not checked
    const char* video_rate;
  };
  const TCase cases[] = {
      {0, "My clip.avi", "avi", "mpeg4", "XVID", "15/1"},
      {1, "My clip.mpeg", "mpeg", "mpeg1video", "", "30/1"},
      {3, "My clip.wmv", "asf", "msmpeg4v3", "", "15/1"},
  };
  const std::string video = test::read_file(clip);
  for (const TCase& c : cases) {
    const std::string target = convert(c.name, c.format, video);
    EXPECT_EQ(folder.names(), std::set<std::string>{c.name});
    const test::TProbe found = test::probe(target);
    EXPECT_EQ(found.container, c.container) << c.name;
    EXPECT_EQ(found.video_codec, c.video_codec) << c.name;
    if (*c.video_tag) {
      EXPECT_EQ(found.video_tag, c.video_tag) << c.name;
    }
    EXPECT_EQ(found.video_rate, c.video_rate) << c.name;
    EXPECT_FALSE(found.audio_codec.empty()) << c.name;
    EXPECT_TRUE(form.StartAdvToolButton->isEnabled());
    fs::remove(target);
  }
}

// The converter carried inside stands alone: in a private mount namespace where every shared
// FFmpeg and lame library of this machine is bound over with the null device, so that none can
// be loaded, it turns the inputs that the services served and the usual containers into each
// format, with the codecs and tags of Debian's own FFmpeg. FLV needs no converter at all.
TEST_F(TConversionFixture, TheCarriedConverterNeedsNoOtherFFmpeg) {
  if (::geteuid() != 0)
    GTEST_SKIP() << "hiding the system's FFmpeg libraries takes a private mount namespace, and "
                    "that takes root";
  const TSaveFolder save_folder(folder.str());
  const TConverterFile written = extract_converter(save_folder);
  const std::string converter = written.path();
  const std::string libraries = test::run_command("ldd '" + converter + "' 2>&1");
  EXPECT_NE(libraries.find("libc.so"), std::string::npos) << libraries;
  for (const char* shared : {"libav", "libsw", "libpostproc", "libmp3lame"})
    EXPECT_EQ(libraries.find(shared), std::string::npos) << libraries;

  const std::string hide = (folder / "hide-ffmpeg.sh").string();
  // The libraries as the loader finds them, each bound over with the null device.
  test::write_file(hide, R"(
PATH=$PATH:/usr/sbin:/sbin
pattern='/lib(avcodec|avformat|avutil|avfilter|avdevice|swscale|swresample|postproc|mp3lame)\.so'
for f in $(ldconfig -p | sed -n 's/.* => //p' | grep -E "$pattern"); do
  mount --bind /dev/null "$f" || exit 99
done
exec "$@"
)");
  const auto run_hidden = [&](const std::string& program, const std::vector<std::string>& args) {
    std::vector<std::string> command = {"--mount", "sh", hide, program};
    command.insert(command.end(), args.begin(), args.end());
    const TRunResult run = run_and_wait("unshare", command);
    return run.started ? run.exit_code : -1;
  };
  // Debian's own FFmpeg cannot start there, so the hiding works.
  ASSERT_EQ(run_hidden("ffmpeg", {"-version"}), 127);

  const struct {
    const char* name;
    const char* options;
  } inputs[] = {
      {"Sorenson H.263 and MP3 in FLV", "-f flv"},
      {"Sorenson H.263 and Nellymoser in FLV", "-c:a nellymoser -ar 22050 -f flv"},
      {"H.264 and AAC in FLV", "-c:v libx264 -c:a aac -f flv"},
      {"H.264 and AAC in MP4", "-c:v libx264 -c:a aac -f mp4"},
      {"H.264 and AAC in Matroska", "-c:v libx264 -c:a aac -f matroska"},
      {"H.264 and MP3 in MPEG-TS", "-c:v libx264 -c:a libmp3lame -f mpegts"},
      {"VP9 and Opus in WebM", vp9_opus_webm},
      {"VP8 and Vorbis in WebM", "-c:v libvpx -pix_fmt yuv420p -c:a libvorbis -f webm"},
  };
  const struct {
    int format;
    const char* name;
    test::TProbe expected;  // duration not checked
  } outputs[] = {
      {0, "clip.avi", {"avi", "mpeg4", "XVID", "15/1", "mp3", "U[0][0][0]"}},
      {1, "clip.mpeg", {"mpeg", "mpeg1video", "[0][0][0][0]", "30/1", "mp2", "[0][0][0][0]"}},
      {3, "clip.wmv", {"asf", "msmpeg4v3", "MP43", "15/1", "wmav2", "a[1][0][0]"}},
  };
  const std::string input = (folder / "clip_").string();
  for (const auto& in : inputs) {
    ASSERT_TRUE(test::make_clip(input, in.options)) << in.name;
    for (const auto& out : outputs) {
      const std::string output = (folder / out.name).string();
      EXPECT_EQ(run_hidden(converter, converter_arguments(out.format, input, output)), 0)
          << in.name << " to " << out.name;
      const test::TProbe found = test::probe(output);
      const test::TProbe& want = out.expected;
      EXPECT_EQ(std::tie(found.container, found.video_codec, found.video_tag, found.video_rate,
                         found.audio_codec, found.audio_tag),
                std::tie(want.container, want.video_codec, want.video_tag, want.video_rate,
                         want.audio_codec, want.audio_tag))
          << in.name << " to " << out.name;
      fs::remove(output);
    }
  }

  // FLV is the download itself: no converter runs, so one that is not there does no harm.
  ASSERT_TRUE(test::make_flv_clip((folder / "clip.flv_").string()));
  const std::string video = test::read_file(folder / "clip.flv_");
  finish(TConverterFile((folder / "AbC10e_qrtx.exe").string()), "clip.flv", 2);
  EXPECT_EQ(test::read_file(folder / "clip.flv"), video);
}

TEST_F(TConversionFixture, FlvIsACopyThatReplacesTheTarget) {
  test::write_file(folder / "clip.flv", "old");
  const std::string video = test::read_file(clip);
  convert("clip.flv", 2, video);
  EXPECT_EQ(folder.names(), std::set<std::string>{"clip.flv"});
  EXPECT_EQ(test::read_file(folder / "clip.flv"), video);
}

TEST_F(TConversionFixture, ReplacesAnExistingTarget) {
  test::write_file(folder / "clip.avi", "old");
  convert("clip.avi", 0, test::read_file(clip));
  EXPECT_EQ(folder.names(), std::set<std::string>{"clip.avi"});
  EXPECT_EQ(test::probe((folder / "clip.avi").string()).video_tag, "XVID");
}

TEST_F(TConversionFixture, AnotherIndexKeepsTheDownloadAndSaysSo) {
  const std::string target = (folder / "clip").string();
  EXPECT_EQ(test::failure_message([&] { convert("clip", 7, "video"); }),
            "There is no output format 7. The downloaded video was kept as \"" + target + "_\"");
  EXPECT_EQ(folder.names(), std::set<std::string>{"clip_"});
}

TEST_F(TConversionFixture, WhatRunsIsTheConverterThatWasWritten) {
  // Whoever can write to the save folder swaps the converter between its writing and its start.
  const std::string target = (folder / "clip.avi").string();
  test::write_file(target + "_", test::read_file(clip));
  const TSaveFolder save_folder(folder.str());
  TConverterFile converter = extract_converter(save_folder);
  fs::remove(converter.path());
  test::write_file(converter.path(), "#!/bin/sh\ntouch '" + (folder / "swapped").string() + "'\n");
  fs::permissions(converter.path(), fs::perms::owner_all);
  const std::string swapped = fs::path(converter.path()).filename().string();
  finish(std::move(converter), "clip.avi", 0);
  // What was put in its place was not clipwell's to run, nor to delete.
  EXPECT_EQ(folder.names(), (std::set<std::string>{"clip.avi", swapped}));
  EXPECT_EQ(test::probe(target).video_tag, "XVID");
}

TEST_F(TConversionFixture, AFailedConversionKeepsTheDownload) {
  const std::string target = (folder / "clip.mpeg").string();
  EXPECT_EQ(test::failure_message([&] { convert("clip.mpeg", 1, "this is no video"); }),
            "The conversion failed (the converter ended with code 1: Invalid data found when "
            "processing input). The downloaded video was kept as \"" +
                target + "_\"");
  EXPECT_EQ(folder.names(), std::set<std::string>{"clip.mpeg_"});
  EXPECT_EQ(test::read_file(target + "_"), "this is no video");
  EXPECT_TRUE(form.StartAdvToolButton->isEnabled());
  EXPECT_FALSE(form.StopButton->isEnabled());
}

TEST_F(TConversionFixture, AMissingConverterKeepsTheDownload) {
  const std::string target = (folder / "clip.avi").string();
  test::write_file(target + "_", "video");
  const std::string message = test::failure_message(
      [&] { finish(TConverterFile((folder / "AbC10e_qrtx.exe").string()), "clip.avi", 0); });
  EXPECT_TRUE(message.starts_with("The converter could not be started (")) << message;
  EXPECT_TRUE(message.ends_with("The downloaded video was kept as \"" + target + "_\"")) << message;
  EXPECT_EQ(folder.names(), std::set<std::string>{"clip.avi_"});
}

TEST_F(TConversionFixture, TheJobRunsFromTheLinkToTheFinishedFile) {
  // Long enough that the converter surely runs while the probe looks.
  test::TFakeSiteOptions options;
  ASSERT_TRUE(make_long_video(options));
  test::TFakeSite site(options);
  test::fill_in(form, site, folder.str(), "http://www.youtube.com/watch?v=sKx4Ve2xq7E");
  // While the converter runs, Start is enabled and Stop is not, and the converter and the new
  // output are hidden beside the download.
  bool checked = false;
  QTimer probe;
  QObject::connect(&probe, &QTimer::timeout, [&] {
    const std::set<std::string> names = folder.names();
    for (const std::string& name : names)
      if (name.ends_with("_qrtx.exe") && !checked) {
        checked = true;
        EXPECT_TRUE(form.StartAdvToolButton->isEnabled());
        EXPECT_FALSE(form.StopButton->isEnabled());
        ASSERT_EQ(names.size(), 3u) << ::testing::PrintToString(names);
        EXPECT_TRUE(names.contains("Clip live.avi_"));
        const std::regex working("\\.[A-Z][a-z][a-zA-Z][0-9][0-9A-Z][0-9a-z]_qrtx\\.(exe|part)");
        for (const std::string& other : names) {
          if (other != "Clip live.avi_") {
            EXPECT_TRUE(std::regex_match(other, working)) << other;
          }
        }
      }
  });
  probe.start(50);
  form.StartAdvToolButton->click();
  probe.stop();
  EXPECT_TRUE(boxes.shown().empty());
  EXPECT_EQ(folder.names(), std::set<std::string>{"Clip live.avi"});
  EXPECT_EQ(test::probe((folder / "Clip live.avi").string()).video_tag, "XVID");
  EXPECT_TRUE(checked);
}

TEST_F(TConversionFixture, ASecondJobRunsToItsEndInsideTheFirstsConversion) {
  test::TFakeSiteOptions options;
  ASSERT_TRUE(make_long_video(options));
  test::TFakeSite site(options);
  test::fill_in(form, site, folder.str(), "http://www.youtube.com/watch?v=sKx4Ve2xq7E");

  // Once the first job's converter runs, the user picks FLV and presses Start again.
  bool nested_done = false;
  QTimer poll;
  QObject::connect(&poll, &QTimer::timeout, [&] {
    bool converting = false;
    for (const std::string& name : folder.names()) converting |= name.ends_with("_qrtx.exe");
    if (!converting || nested_done) return;
    poll.stop();
    form.AviALComboBox->setCurrentIndex(2);
    form.StartAdvToolButton->click();
    nested_done = fs::exists(folder / "Clip live.flv");  // finished before the click returned
  });
  poll.start(20);
  form.StartAdvToolButton->click();
  EXPECT_TRUE(nested_done);
  EXPECT_TRUE(boxes.shown().empty());
  EXPECT_EQ(folder.names(), (std::set<std::string>{"Clip live.avi", "Clip live.flv"}));
  EXPECT_EQ(test::probe((folder / "Clip live.avi").string()).video_tag, "XVID");
  EXPECT_TRUE(test::read_file(folder / "Clip live.flv") == options.video);
  EXPECT_TRUE(form.StartAdvToolButton->isEnabled());
  EXPECT_FALSE(form.StopButton->isEnabled());
}

TEST_F(TConversionFixture, TheBusyCursorShowsWhileAConverterRunsAndNestedJobsBalanceIt) {
  test::TFakeSiteOptions options;
  ASSERT_TRUE(make_long_video(options));
  test::TFakeSite site(options);
  test::fill_in(form, site, folder.str(), "http://www.youtube.com/watch?v=sKx4Ve2xq7E");
  const auto busy = [] {
    return QApplication::overrideCursor() &&
           QApplication::overrideCursor()->shape() == Qt::BusyCursor;
  };

  // Inside the first job's conversion a second job converts to MPEG and ends.
  bool busy_in_first = false, busy_after_second = false, nested = false;
  QTimer poll;
  QObject::connect(&poll, &QTimer::timeout, [&] {
    bool converting = false;
    for (const std::string& name : folder.names()) converting |= name.ends_with("_qrtx.exe");
    if (!converting || nested) return;
    poll.stop();
    nested = true;
    busy_in_first = busy();
    form.AviALComboBox->setCurrentIndex(1);
    form.StartAdvToolButton->click();
    busy_after_second = busy();
  });
  EXPECT_FALSE(busy());
  poll.start(20);
  form.StartAdvToolButton->click();
  ASSERT_TRUE(nested);
  EXPECT_TRUE(busy_in_first);
  EXPECT_TRUE(busy_after_second);  // the first converter still runs
  EXPECT_EQ(QApplication::overrideCursor(), nullptr);
  EXPECT_TRUE(boxes.shown().empty());
  EXPECT_EQ(folder.names(), (std::set<std::string>{"Clip live.avi", "Clip live.mpeg"}));
}

// A file appeared at the target and the user keeps it, but no name beside it is free: the new
// video is not made, the download stays for the next Start, and nothing says otherwise.
TEST_F(TConversionFixture, WithNoNameBesideAKeptTargetTheDownloadStays) {
  const std::string video = test::read_file(clip);
  test::write_file(folder / "clip.flv_", video);
  test::write_file(folder / "clip.flv", "appeared");
  for (int number = 2; number < 100; ++number)
    test::write_file(folder / ("clip (" + std::to_string(number) + ").flv"), "taken");
  boxes.queue(QMessageBox::No);
  const TSaveFolder save_folder(folder.str());
  TFileStream download(save_folder, "clip.flv_", TFileStream::TCreate::resumable);
  const std::string message = test::failure_message([&] {
    TStopSignal abandon;
    make_output(TConverterFile((folder / "AbC10e_qrtx.exe").string()), download,
                {save_folder, "clip.flv", {}}, 2, form, abandon);
  });
  EXPECT_EQ(message, "\"" + (folder / "clip.flv").string() +
                         "\" appeared during the job and was kept; the new video could not be "
                         "saved beside it. The downloaded video was kept as \"" +
                         (folder / "clip.flv_").string() + "\"");
  EXPECT_TRUE(test::read_file(folder / "clip.flv_") == video);
  EXPECT_EQ(test::read_file(folder / "clip.flv"), "appeared");
}

// On FAT through FUSE the finished video takes the target's name by a copy: with exactly its
// bytes, never over a file that stands there (the question and the name beside it work as
// anywhere), and a copy that finds the disk full leaves nothing at the target, says why and
// keeps the download.
TEST_F(TConversionFixture, OnFatThroughFuseTheVideoIsCopiedIntoPlace) {
  if (const std::string why = test::fat_mount_unavailable(); !why.empty()) GTEST_SKIP() << why;
  const std::string flv = test::read_file(clip);
  // What the converter makes of the clip in an ordinary folder: the bytes wanted on FAT too.
  const std::string reference = convert("reference.avi", 0, flv);
  const std::string avi = test::read_file(reference);
  fs::remove(reference);
  test::TTempFolder images;

  // The premise: neither of the ways that never replace works there.
  {
    const test::TFatMount fat(images / "premise.img", folder.path());
    ASSERT_TRUE(fat.mounted()) << "mkfs.vfat or fusefat failed; scripts/setup installs them";
    test::write_file(folder / "a", "a");
    const std::string a = (folder / "a").string(), b = (folder / "b").string();
    const int renamed = ::renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_NOREPLACE);
    const int rename_error = errno;
    const int linked = ::link(a.c_str(), b.c_str());
    const int link_error = errno;
    EXPECT_EQ(std::pair(renamed, rename_error), std::pair(-1, EINVAL));
    EXPECT_EQ(std::pair(linked, link_error), std::pair(-1, EPERM));
  }

  const std::string appeared = "appeared";
  struct TCase {
    const char* what;
    int format;
    const char* target;
    bool standing;                       // a file stands at the target when the video is done
    QMessageBox::StandardButton answer;  // to the question whether to replace it
    bool full;            // the disk has room for the download, but not for a second copy of it
    std::string message;  // "{}" for the folder
    std::map<std::string, const std::string*> files;  // the folder's files after, but the filler
  };
  const TCase cases[] = {
      {"converted",
       0,
       "clip.avi",
       false,
       QMessageBox::NoButton,
       false,
       "<no failure>",
       {{"clip.avi", &avi}}},
      {"replacing with the user's Yes",
       0,
       "clip.avi",
       true,
       QMessageBox::Yes,
       false,
       "<no failure>",
       {{"clip.avi", &avi}}},
      {"beside a file kept with No",
       2,
       "clip.flv",
       true,
       QMessageBox::No,
       false,
       "\"{}/clip.flv\" appeared during the job and was kept. The new video was kept as "
       "\"{}/clip (2).flv\"",
       {{"clip.flv", &appeared}, {"clip (2).flv", &flv}}},
      {"on a full disk",
       2,
       "clip.flv",
       false,
       QMessageBox::NoButton,
       true,
       "The video could not be saved as \"{}/clip.flv\" (No space left on device). The "
       "downloaded video was kept as \"{}/clip.flv_\"",
       {{"clip.flv_", &flv}}},
  };
  int image = 0;
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.what);
    const test::TFatMount fat(images / (std::to_string(++image) + ".img"), folder.path());
    ASSERT_TRUE(fat.mounted());
    test::write_file(folder / (c.target + std::string("_")), flv);
    if (c.standing) test::write_file(folder / c.target, appeared);
    if (c.full) {
      // Room left for half the video.
      const auto filler = fs::space(folder.path()).available - flv.size() / 2;
      test::write_file(folder / "filler", std::string(filler, 'f'));
      ASSERT_EQ(fs::file_size(folder / "filler"), filler);
    }
    if (c.answer != QMessageBox::NoButton) boxes.queue(c.answer);
    const std::size_t asked = boxes.shown().size();
    const std::string message = test::failure_message([&] {
      const TSaveFolder save_folder(folder.str());
      TFileStream download(save_folder, c.target + std::string("_"),
                           TFileStream::TCreate::resumable);
      TStopSignal abandon;
      make_output(c.format == 2 ? TConverterFile((folder / "AbC10e_qrtx.exe").string())
                                : extract_converter(save_folder),
                  download, {save_folder, c.target, {}}, c.format, form, abandon);
    });
    std::string wanted_message = c.message;
    for (std::size_t at; (at = wanted_message.find("{}")) != std::string::npos;)
      wanted_message.replace(at, 2, folder.str());
    EXPECT_EQ(message, wanted_message);
    const auto shown = std::vector(boxes.shown().begin() + static_cast<std::ptrdiff_t>(asked),
                                   boxes.shown().end());
    ASSERT_EQ(shown.size(), c.standing ? 1u : 0u);
    if (c.standing) {
      EXPECT_EQ(shown[0].text.toStdString(),
                overwrite_question_about((folder / c.target).string()));
    }
    ASSERT_TRUE(fat.settled()) << "FUSE still holds a file removed while open";
    std::set<std::string> names = folder.names();
    if (c.full) {
      EXPECT_EQ(names.erase("filler"), 1u);
    }
    std::set<std::string> wanted;
    for (const auto& [name, bytes] : c.files) {
      wanted.insert(name);
      EXPECT_TRUE(test::read_file(folder / name) == *bytes) << name;
    }
    EXPECT_EQ(names, wanted);
  }
}

// A converter that ends well without a word about the download is not asked to convert it: the
// download stays, and the message says why.
TEST_F(TConversionFixture, AConverterThatSaysNothingOfTheDownloadConvertsNothing) {
  const std::string mute = (folder / ".AbC10e_qrtx.exe").string();
  test::write_file(mute, "#!/bin/sh\necho \"$@\" >> '" + (folder / "runs").string() + "'\n");
  fs::permissions(mute, fs::perms::owner_all);
  test::write_file(folder / "clip.mp4_", test::read_file(clip));
  const std::string message =
      test::failure_message([&] { finish(TConverterFile(mute), "clip.mp4", 4); });
  EXPECT_EQ(message,
            "The converter did not say what the download holds. The downloaded video "
            "was kept as \"" +
                folder.str() + "/clip.mp4_\"");
  // Asked once, for its report.
  const std::string runs = test::read_file(folder / "runs");
  EXPECT_TRUE(std::regex_match(runs, std::regex("-hide_banner -i /proc/self/fd/[0-9]+\n"))) << runs;
  EXPECT_EQ(folder.names(), (std::set<std::string>{"clip.mp4_", "runs"}));
}

// The job's last step for the FLV at "clip.flv_" in the folder in the environment, for the test
// below: this same program, run there under strace, which kills it at a step of the copy.
TEST(Conversion, CopierOfTheDownloadInTheEnvironment) {
  const char* folder = std::getenv("CLIPWELL_TEST_COPY");
  if (!folder) GTEST_SKIP() << "run by OnFatACopyCutShortByAKillNeverStandsAtTheTarget";
  struct TView : TConversionReport {
    bool ask_overwrite(const std::string&, bool) override { return false; }
    void enable_all() override {}
  } view;
  const TSaveFolder save_folder(folder);
  TFileStream download(save_folder, "clip.flv_", TFileStream::TCreate::resumable);
  TStopSignal abandon;
  make_output(TConverterFile((fs::path(folder) / "AbC10e_qrtx.exe").string()), download,
              {save_folder, "clip.flv", {}}, 2, view, abandon);
}

// On FAT through FUSE the video reaches its name by a copy. A SIGKILL while the copy is made
// (where it begins, or once its bytes are written but before they are on the disk) leaves
// nothing at the video's name and the download whole; the next job's sweep removes the half
// copy, and the next Start saves the video without a question.
TEST_F(TConversionFixture, OnFatACopyCutShortByAKillNeverStandsAtTheTarget) {
  if (const std::string why = test::fat_mount_unavailable(); !why.empty()) GTEST_SKIP() << why;
  ASSERT_EQ(test::run_command("strace -V >/dev/null 2>&1 && echo ok"), "ok\n")
      << "strace is missing; scripts/setup installs it";
  if (test::run_command("strace -o /dev/null true 2>/dev/null && echo ok") != "ok\n")
    GTEST_SKIP() << "strace may not trace here (ptrace is not permitted)";
  const std::string flv = test::read_file(clip);
  test::TTempFolder images;
  const std::regex working("\\.[A-Z][a-z][a-zA-Z][0-9][0-9A-Z][0-9a-z]_qrtx\\.part");
  const struct {
    const char* step;
    const char* call;  // the system call on whose entry the copier is killed
  } cases[] = {
      {"where the copy begins", "copy_file_range"},
      {"before the copy is on the disk", "fsync"},
  };
  int image = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.step);
    const test::TFatMount fat(images / (std::to_string(++image) + ".img"), folder.path());
    ASSERT_TRUE(fat.mounted()) << "mkfs.vfat or fusefat failed; scripts/setup installs them";
    test::write_file(folder / "clip.flv_", flv);
    const std::string log = (images / "strace.log").string();
    test::run_command("CLIPWELL_TEST_COPY='" + folder.str() + "' strace -f -o '" + log +
                      "' -e trace=" + c.call + " -e inject=" + c.call + ":signal=SIGKILL /proc/" +
                      std::to_string(::getpid()) +
                      "/exe --gtest_filter=Conversion.CopierOfTheDownloadInTheEnvironment "
                      ">/dev/null 2>&1");
    const std::string traced = test::read_file(log);
    ASSERT_NE(traced.find(std::string(c.call) + "("), std::string::npos)
        << "the copier never came to the step; strace said:\n"
        << traced;
    ASSERT_NE(traced.find("+++ killed by SIGKILL"), std::string::npos) << traced;

    ASSERT_TRUE(fat.settled()) << "FUSE still holds a file removed while open";
    std::set<std::string> left = folder.names();
    EXPECT_EQ(left.count("clip.flv"), 0u) << "a half copy stands at the video's name";
    EXPECT_EQ(left.erase("clip.flv_"), 1u);
    EXPECT_TRUE(test::read_file(folder / "clip.flv_") == flv);
    for (const std::string& name : left)
      EXPECT_TRUE(std::regex_match(name, working)) << name << " is no working file";

    const TSaveFolder save_folder(folder.str());
    remove_leftover_working_files(save_folder);
    EXPECT_EQ(folder.names(), std::set<std::string>{"clip.flv_"});
    const std::size_t asked = boxes.shown().size();
    finish(TConverterFile((folder / "AbC10e_qrtx.exe").string()), "clip.flv", 2);
    EXPECT_EQ(boxes.shown().size(), asked) << "the next Start asked about a file at the target";
    ASSERT_TRUE(fat.settled()) << "FUSE still holds a file removed while open";
    EXPECT_EQ(folder.names(), std::set<std::string>{"clip.flv"});
    EXPECT_TRUE(test::read_file(folder / "clip.flv") == flv);
  }
}

}  // namespace
}  // namespace clipwell
