// What the extraction and the wait loop add to a conversion: a 60-second clip converted to AVI
// through make_output (converter written out of the program, run, waited for in a local event
// loop) and through the same FFmpeg command run directly, best of three each.

#include <QCoreApplication>
#include <QProcess>
#include <chrono>
#include <cstdio>
#include <filesystem>

#include "convert/converter.h"
#include "media.h"
#include "temp_folder.h"

namespace {

using namespace clipwell;
using TClock = std::chrono::steady_clock;

// The conversion needs of the window only its idle state; the output is new each time, so
// nobody is asked.
struct TQuietWindow : TConversionReport {
  bool ask_overwrite(const std::string&, bool) override { return false; }
  void enable_all() override {}
};

double seconds_since(TClock::time_point start) {
  return std::chrono::duration<double>(TClock::now() - start).count();
}

}  // namespace

int main(int argc, char** argv) {
  QCoreApplication application(argc, argv);
  test::TTempFolder folder;
  const std::string clip = (folder / "clip.flv").string();
  if (!test::make_flv_clip(clip, 60)) return 1;
  const std::string input = (folder / "clip.avi_").string();
  const std::string output = (folder / "clip.avi").string();

  TQuietWindow window;
  const auto run_direct = [&] {
    QProcess ffmpeg;
    ffmpeg.setStandardInputFile(QProcess::nullDevice());
    ffmpeg.setStandardOutputFile(QProcess::nullDevice());
    ffmpeg.setStandardErrorFile(QProcess::nullDevice());
    QStringList arguments;
    for (const std::string& argument : converter_arguments(0, input, output))
      arguments << QString::fromStdString(argument);
    ffmpeg.start(CLIPWELL_CONVERTER_FILE, arguments);
    ffmpeg.waitForFinished(-1);
  };
  const auto run_ours = [&] {
    const TSaveFolder save_folder(folder.str());
    TFileStream download(save_folder, "clip.avi_", TFileStream::TCreate::resumable);
    TStopSignal abandon;
    make_output(extract_converter(save_folder), download, {save_folder, "clip.avi", {}}, 0, window,
                abandon);
  };
  const auto timed = [&](const auto& conversion) {
    std::filesystem::copy_file(clip, input, std::filesystem::copy_options::overwrite_existing);
    std::filesystem::remove(output);
    const auto start = TClock::now();
    conversion();
    const double took = seconds_since(start);
    if (!std::filesystem::exists(output)) std::exit(1);
    return took;
  };
  // Alternating which goes first, best of five each.
  double direct = 1e9, ours = 1e9;
  for (int round = 0; round < 5; ++round) {
    if (round % 2) direct = std::min(direct, timed(run_direct));
    ours = std::min(ours, timed(run_ours));
    if (round % 2 == 0) direct = std::min(direct, timed(run_direct));
  }
  std::printf("direct FFmpeg    %7.3f s\n", direct);
  std::printf("make_output      %7.3f s\n", ours);
  std::printf("overhead: %+.1f %% (target at most 5 %%)\n", (ours / direct - 1) * 100);
  return 0;
}
