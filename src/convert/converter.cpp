#include "convert/converter.h"

#include <QDir>
#include <QProcess>
#include <QResource>
#include <chrono>
#include <filesystem>
#include <random>

#include "download/file_stream.h"
#include "text/text.h"

namespace clipwell {

namespace {

constexpr std::string_view digits = "0123456789";
constexpr std::string_view lower_case = "abcdefghijklmnopqrstuvwxyz";
constexpr std::string_view upper_case = "ABCDEFGHIJKLMNOPQRSTUVWXYZ";

std::string pool_of(char mask_digit) {
  int v = mask_digit >= '0' && mask_digit <= '9' ? mask_digit - '0' : 0;
  // A digit that selects nothing draws from every pool rather than from none.
  if (v == 0) v = 7;
  std::string pool;
  if (v >= 4) {
    pool += digits;
    v -= 4;
  }
  if (v >= 2) {
    pool += lower_case;
    v -= 2;
  }
  if (v >= 1) pool += upper_case;
  return pool;
}

// The resource's path, found by type and name without regard to letter case.
QString find_resource(std::string_view type, std::string_view name) {
  const QString wanted_type = QString::fromLatin1(type.data(), static_cast<int>(type.size()));
  const QString wanted_name = QString::fromLatin1(name.data(), static_cast<int>(name.size()));
  const QDir root(":/");
  for (const QString& folder : root.entryList(QDir::Dirs)) {
    if (folder.compare(wanted_type, Qt::CaseInsensitive) != 0) continue;
    for (const QString& file : QDir(":/" + folder).entryList(QDir::Files))
      if (file.compare(wanted_name, Qt::CaseInsensitive) == 0) return ":/" + folder + "/" + file;
  }
  return {};
}

void remove_quietly(const std::string& path) {
  std::error_code ignored;
  std::filesystem::remove(path, ignored);
}

}  // namespace

std::string random_name(std::string_view mask) {
  const auto seed = std::chrono::high_resolution_clock::now().time_since_epoch().count();
  std::seed_seq sequence{static_cast<std::uint32_t>(seed), static_cast<std::uint32_t>(seed >> 32)};
  std::mt19937 generator(sequence);
  std::string name;
  name.reserve(mask.size());
  for (const char digit : mask) {
    const std::string pool = pool_of(digit);
    std::uniform_int_distribution<std::size_t> pick(0, pool.size() - 1);
    name += pool[pick(generator)];
  }
  return name;
}

void extract_resource(std::string_view type, std::string_view name, const std::string& path) {
  const QString found = find_resource(type, name);
  if (found.isEmpty()) throw TFailure("Resource " + std::string(name) + " not found");
  // The program stores it uncompressed, so these are its own bytes, not a copy.
  const QByteArray bytes = QResource(found).uncompressedData();
  TFileStream file(path, TFileStream::TCreate::new_private_executable);
  try {
    file.write(std::string_view(bytes.constData(), static_cast<std::size_t>(bytes.size())));
  } catch (...) {
    // A partly written program is of no use to anyone.
    file.close();
    remove_quietly(path);
    throw;
  }
}

std::string extract_converter(std::string_view save_folder) {
  const std::string path = join_path(save_folder, random_name("123456") + "_qrtx.exe");
  extract_resource("exefile", "_qrtx", path);
  return path;
}

std::vector<std::string> converter_arguments(int format_index, const std::string& input,
                                             const std::string& output) {
  // An option applies to the file named after it, so the tag follows the input.
  switch (format_index) {
    case 0:
      return {"-i", input, "-vtag", "XVID", output};
    case 1:
      return {"-i", input, "-vcodec", "mpeg1video", "-r", "30", output};
    case 3:
      return {"-i", input, "-b", "500k", output};
    default:
      return {};
  }
}

TRunResult run_and_wait(const std::string& program, const std::vector<std::string>& arguments,
                        const std::function<void()>& pump) {
  QProcess process;
  QStringList list;
  for (const std::string& argument : arguments) list << QString::fromLocal8Bit(argument);
  process.setProgram(QString::fromLocal8Bit(program));
  process.setArguments(list);
  // Nobody can answer the converter, so it must never wait for an answer.
  process.setStandardInputFile(QProcess::nullDevice());
  process.setStandardOutputFile(QProcess::nullDevice());
  process.setStandardErrorFile(QProcess::nullDevice());
  process.start();
  if (!process.waitForStarted(-1)) {
    pump();
    return {false, -1, process.errorString().toStdString()};
  }
  for (;;) {
    const bool ended = process.waitForFinished(500);
    pump();
    if (ended || process.state() == QProcess::NotRunning) break;
  }
  const bool normal = process.exitStatus() == QProcess::NormalExit;
  return {true, normal ? process.exitCode() : -1, normal ? "" : "it crashed"};
}

void make_output(const std::string& converter, const std::string& input, const std::string& output,
                 int format_index, TConversionView& window) {
  std::string failure;
  if (format_index == 0 || format_index == 1 || format_index == 3) {
    // The user agreed to replace the target; the converter would refuse to.
    remove_quietly(output);
    window.converting(true);
    const TRunResult run = run_and_wait(converter, converter_arguments(format_index, input, output),
                                        [&window] { window.pump(); });
    window.converting(false);
    std::error_code error;
    if (!run.started)
      failure = "The converter could not be started (" + run.error + ")";
    else if (run.exit_code != 0)
      failure = run.exit_code < 0 ? "The converter stopped unexpectedly"
                                  : "The conversion failed (the converter ended with code " +
                                        std::to_string(run.exit_code) + ")";
    else if (!std::filesystem::is_regular_file(output, error))
      failure = "The conversion produced no file";
  } else if (format_index == 2) {
    std::error_code error;
    std::filesystem::copy_file(input, output, std::filesystem::copy_options::overwrite_existing,
                               error);
    if (error)
      failure = "The video could not be copied to \"" + output + "\" (" + error.message() + ")";
  }
  remove_quietly(converter);
  if (failure.empty()) {
    remove_quietly(input);
  } else {
    // What the converter left is incomplete; the download is the user's video, so it stays.
    remove_quietly(output);
  }
  window.enable_all();
  if (!failure.empty())
    throw TFailure(failure + ". The downloaded video was kept as \"" + input + "\"");
}

}  // namespace clipwell
