#include "convert/converter.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <QDir>
#include <QProcess>
#include <QRandomGenerator>
#include <QResource>
#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <optional>
#include <utility>

#include "download/file_stream.h"
#include "download/resume_record.h"
#include "download/working_folder.h"
#include "event/local_wait.h"
#include "text/text.h"

namespace clipwell {

namespace {

constexpr std::string_view digits = "0123456789";
constexpr std::string_view lower_case = "abcdefghijklmnopqrstuvwxyz";
constexpr std::string_view upper_case = "ABCDEFGHIJKLMNOPQRSTUVWXYZ";
// The mask of the random part of a working file's name.
constexpr std::string_view working_mask = "123456";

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

// A name that working_name() gives: a dot, six characters, each from the pools its digit of the
// mask selects, then "_qrtx" and the ending. Without the dot the name is not one clipwell makes,
// so the file is someone else's.
bool is_working_name(std::string_view name) {
  if (!name.starts_with('.')) return false;
  name.remove_prefix(1);
  const std::string_view rest = name.substr(std::min<std::size_t>(name.size(), 6));
  if (name.size() < 6 || (rest != "_qrtx.exe" && rest != "_qrtx.part" && rest != "_qrtx.d"))
    return false;
  const std::string_view mask = working_mask;
  for (std::size_t i = 0; i < mask.size(); ++i)
    if (pool_of(mask[i]).find(name[i]) == std::string::npos) return false;
  return true;
}

}  // namespace

void TLastLine::add(std::string_view bytes) {
  for (const char c : bytes) {
    if (c == '\n' || c == '\r') {
      if (!text_trim(m_current).empty()) m_last = std::move(m_current);
      m_current.clear();
    } else if (m_current.size() < max_length) {
      m_current += c;
    }
  }
}

std::string TLastLine::line() const {
  std::string clean;
  for (const char c : text_trim(m_current).empty() ? m_last : m_current)
    if (static_cast<unsigned char>(c) >= 0x20 && c != 0x7f) clean += c;
  // A line cut at the bound may end inside a UTF-8 character: that part goes.
  std::size_t lead = clean.size();
  while (lead > 0 && (static_cast<unsigned char>(clean[lead - 1]) & 0xc0) == 0x80) --lead;
  if (lead > 0) {
    const auto first = static_cast<unsigned char>(clean[lead - 1]);
    const std::size_t length = first >= 0xf0 ? 4 : first >= 0xe0 ? 3 : first >= 0xc0 ? 2 : 1;
    if (clean.size() - (lead - 1) < length) clean.resize(lead - 1);
  }
  return text_trim(clean);
}

// From the system's own source of randomness, so that no name can be foretold from the time it
// was made, and names made in the same instant are drawn apart.
std::string random_name(std::string_view mask) {
  QRandomGenerator& generator = *QRandomGenerator::system();
  std::string name;
  name.reserve(mask.size());
  for (const char digit : mask) {
    const std::string pool = pool_of(digit);
    name += pool[generator.bounded(static_cast<quint32>(pool.size()))];
  }
  return name;
}

namespace {

int write_resource(std::string_view type, std::string_view name,
                   const std::function<TFileStream()>& create) {
  const QString found = find_resource(type, name);
  if (found.isEmpty()) throw TFailure("Resource " + std::string(name) + " not found");
  // The program stores it uncompressed, so these are its own bytes, not a copy.
  const QByteArray bytes = QResource(found).uncompressedData();
  TFileStream file = create();
  try {
    file.write(std::string_view(bytes.constData(), static_cast<std::size_t>(bytes.size())));
  } catch (...) {
    // A partly written program is of no use to anyone.
    file.remove();
    throw;
  }
  // Read-only: a program cannot start while a descriptor writes to it. The shared lock that
  // tells a running job's converter from a leftover is taken here before the writing descriptor
  // lets go of its own, so there is never a moment without one.
  const int descriptor = reopen_read_only(file.descriptor());
  if (descriptor >= 0) ::flock(descriptor, LOCK_SH | LOCK_NB);
  file.close();
  return descriptor;
}

}  // namespace

int extract_resource(std::string_view type, std::string_view name, const std::string& path) {
  return write_resource(
      type, name, [&] { return TFileStream(path, TFileStream::TCreate::new_private_executable); });
}

int extract_resource(std::string_view type, std::string_view name, const TSaveFolder& folder,
                     const std::string& file_name) {
  return write_resource(type, name, [&] {
    return TFileStream(folder, file_name, TFileStream::TCreate::new_private_executable);
  });
}

TConverterFile::TConverterFile(std::string path, int descriptor)
    : m_folder(AT_FDCWD), m_name(path), m_path(std::move(path)), m_fd(descriptor) {}

TConverterFile::TConverterFile(const TSaveFolder& folder, std::string name, int descriptor)
    : m_folder(folder.descriptor()),
      m_name(std::move(name)),
      m_path(folder.path_of(m_name)),
      m_fd(descriptor) {}

TConverterFile::TConverterFile(TConverterFile&& other) noexcept
    : m_folder(other.m_folder),
      m_name(std::move(other.m_name)),
      m_path(std::move(other.m_path)),
      m_fd(std::exchange(other.m_fd, -1)) {
  other.m_name.clear();
  other.m_path.clear();
}

std::string TConverterFile::program() const {
  // Without a descriptor (no /proc), the name is all there is.
  return m_fd >= 0 ? descriptor_path(m_fd) : m_path;
}

void TConverterFile::remove() {
  // Only the file written: whatever was put at its name since stays. Without a descriptor there
  // is no telling, and the name is all there is.
  if (!m_name.empty() && (m_fd < 0 || stands_at(m_fd, m_folder, m_name)))
    ::unlinkat(m_folder, m_name.c_str(), 0);
  if (m_fd >= 0) ::close(m_fd);
  m_fd = -1;
  m_name.clear();
  m_path.clear();
}

std::string working_name(std::string_view ending) {
  return "." + random_name(working_mask) + "_qrtx" + std::string(ending);
}

TConverterFile extract_converter(const TSaveFolder& save_folder) {
  std::string name = working_name(".exe");
  const int descriptor = extract_resource("exefile", "_qrtx", save_folder, name);
  return TConverterFile(save_folder, std::move(name), descriptor);
}

void remove_leftover_working_files(const TSaveFolder& save_folder) {
  const int listing = ::openat(save_folder.descriptor(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  DIR* folder = listing >= 0 ? ::fdopendir(listing) : nullptr;
  if (!folder) {
    if (listing >= 0) ::close(listing);
    return;
  }
  const int at = save_folder.descriptor();
  while (const dirent* entry = ::readdir(folder)) {
    const std::string name = entry->d_name;
    if (!is_working_name(name)) continue;
    if (name.ends_with(".d")) {
      remove_leftover_working_folder(at, name);
      continue;
    }
    // O_NOFOLLOW: a link of that name is left alone, and so is what it points to.
    const int fd = ::openat(at, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) continue;
    struct stat info {};
    // A running job holds the lock of each of its working files.
    if (::fstat(fd, &info) == 0 && S_ISREG(info.st_mode) && info.st_nlink == 1 &&
        info.st_uid == ::geteuid() && ::flock(fd, LOCK_EX | LOCK_NB) == 0 &&
        stands_at(fd, at, name))
      ::unlinkat(at, name.c_str(), 0);
    ::close(fd);
  }
  ::closedir(folder);
}

std::vector<std::string> probe_arguments(const std::vector<std::string>& inputs) {
  std::vector<std::string> arguments = {"-hide_banner"};
  for (const std::string& input : inputs) arguments.insert(arguments.end(), {"-i", input});
  return arguments;
}

namespace {

// "12" at the front of text as 12, the text after it left; none without a digit.
std::optional<int> take_number(std::string_view& text) {
  int number = 0;
  std::size_t digits_taken = 0;
  while (digits_taken < text.size() && digits_taken < 6 && text[digits_taken] >= '0' &&
         text[digits_taken] <= '9')
    number = number * 10 + (text[digits_taken++] - '0');
  if (digits_taken == 0) return std::nullopt;
  text.remove_prefix(digits_taken);
  return number;
}

}  // namespace

std::optional<TInputStreams> read_input_report(std::string_view report, std::size_t inputs) {
  std::vector<bool> opened(inputs, false);
  TInputStreams found;
  while (!report.empty()) {
    const std::size_t end = std::min(report.find('\n'), report.size());
    std::string_view line = report.substr(0, end);
    report.remove_prefix(std::min(end + 1, report.size()));
    if (line.ends_with('\r')) line.remove_suffix(1);
    // "Input #0, mov,mp4,m4a,3gp,3g2,mj2, from '...':" once an input could be read.
    if (line.starts_with("Input #")) {
      line.remove_prefix(7);
      if (const auto k = take_number(line);
          k && line.starts_with(", ") && *k >= 0 && static_cast<std::size_t>(*k) < inputs)
        opened[static_cast<std::size_t>(*k)] = true;
      continue;
    }
    // "  Stream #0:1[0x2](und): Audio: aac (LC) (mp4a / 0x6134706D), 44100 Hz, ...". Exactly
    // two blanks: the metadata that a file brings is indented further, so none of it can pass
    // for a stream.
    if (!line.starts_with("  Stream #")) continue;
    line.remove_prefix(10);
    const auto input = take_number(line);
    if (!input || !line.starts_with(':')) continue;
    line.remove_prefix(1);
    const auto index = take_number(line);
    if (!index) continue;
    const std::size_t video = line.find(": Video: "), audio = line.find(": Audio: ");
    const bool is_video = video != std::string_view::npos && video < audio;
    const std::size_t at = is_video ? video : audio;
    if (at == std::string_view::npos) continue;
    std::string_view codec = line.substr(at + 9);
    codec = codec.substr(0, std::min(codec.find_first_of(" ,"), codec.size()));
    if (codec.empty()) continue;
    const TInputStream stream{*input, *index, std::string(codec)};
    if (is_video) {
      // A cover picture is no video to convert.
      if (*input == 0 && !found.video && line.find("(attached pic)") == std::string_view::npos)
        found.video = stream;
    } else if (static_cast<std::size_t>(*input) + 1 == inputs && !found.audio) {
      found.audio = stream;
    }
  }
  for (const bool was : opened)
    if (!was) return std::nullopt;
  return found;
}

std::vector<std::string> converter_arguments(int format_index, const std::string& input,
                                             const std::string& output) {
  return converter_arguments(format_index, std::vector<std::string>{input}, output);
}

std::vector<std::string> converter_arguments(int format_index,
                                             const std::vector<std::string>& inputs,
                                             const std::string& output,
                                             const std::optional<TInputStreams>& streams) {
  if (inputs.empty() || inputs.size() > 2) return {};
  // The output is our own new file, so the converter may write over it.
  std::vector<std::string> arguments = {"-y"};
  for (const std::string& input : inputs) arguments.insert(arguments.end(), {"-i", input});
  const auto add = [&arguments](std::initializer_list<std::string> more) {
    arguments.insert(arguments.end(), more);
  };
  const auto map = [&add](const TInputStream& stream) {
    add({"-map", std::to_string(stream.input) + ":" + std::to_string(stream.index)});
  };
  // Apart, the video comes from the first input and the sound from the second.
  if (inputs.size() == 2 && (format_index == 0 || format_index == 1 || format_index == 3))
    add({"-map", "0:v:0", "-map", "1:a:0"});
  const auto one_of = [](const std::string& codec, std::initializer_list<std::string_view> set) {
    return std::find(set.begin(), set.end(), codec) != set.end();
  };
  // An option applies to the file named after it, so the tag follows the input.
  switch (format_index) {
    case 0:
      add({"-vtag", "XVID", "-f", "avi", output});
      return arguments;
    case 1:
      add({"-vcodec", "mpeg1video", "-r", "30", "-f", "mpeg", output});
      return arguments;
    case 3:
      add({"-b", "500k", "-f", "asf", output});
      return arguments;
    case 2:
    case 4: {
      if (!streams || (!streams->video && !streams->audio)) return {};
      const bool mp4 = format_index == 4;
      // What the container holds as it is; the rest is encoded, at a fixed quality rather than
      // the encoders' default rate, which is far too low for today's sizes.
      if (const auto& video = streams->video) {
        map(*video);
        const bool copy =
            mp4 ? video->codec == "h264" : one_of(video->codec, {"h264", "flv1", "vp6f", "vp6a"});
        if (copy)
          add({"-c:v", "copy"});
        else
          add({"-c:v", mp4 ? "mpeg4" : "flv", "-q:v", "3"});
      }
      if (const auto& audio = streams->audio) {
        map(*audio);
        if (mp4 ? audio->codec == "aac" : one_of(audio->codec, {"aac", "mp3", "nellymoser"}))
          add({"-c:a", "copy"});
        else if (mp4)
          add({"-c:a", "aac"});
        else  // MP3 in FLV knows three rates; 44.1 kHz is the one for music and speech alike
          add({"-c:a", "libmp3lame", "-ar", "44100"});
      }
      add({"-f", mp4 ? "mp4" : "flv", output});
      return arguments;
    }
    case 5:
      if (!streams || !streams->audio) return {};
      map(*streams->audio);
      add({"-c:a", streams->audio->codec == "mp3" ? "copy" : "libmp3lame", "-f", "mp3", output});
      return arguments;
    default:
      return {};
  }
}

bool holds_flash_video(int fd) {
  // What FFmpeg's FLV reader asks of a file: "FLV", a version below 5, and the offset of the
  // body beyond the 9 bytes of the header.
  unsigned char head[9];
  if (::pread(fd, head, sizeof head, 0) != static_cast<ssize_t>(sizeof head)) return false;
  const std::uint32_t offset = (std::uint32_t{head[5]} << 24) | (std::uint32_t{head[6]} << 16) |
                               (std::uint32_t{head[7]} << 8) | std::uint32_t{head[8]};
  return head[0] == 'F' && head[1] == 'L' && head[2] == 'V' && head[3] < 5 && head[5] == 0 &&
         offset > 8;
}

TRunResult run_and_wait(const std::string& program, const std::vector<std::string>& arguments,
                        const std::vector<int>& inherited, TStopSignal* cancel,
                        std::size_t keep_output) {
  QProcess process;
  QStringList list;
  for (const std::string& argument : arguments) list << QString::fromLocal8Bit(argument);
  process.setProgram(QString::fromLocal8Bit(program));
  process.setArguments(list);
  // Nobody can answer the converter, so it must never wait for an answer.
  process.setStandardInputFile(QProcess::nullDevice());
  process.setStandardOutputFile(QProcess::nullDevice());
  // Its error output says why it failed; read through a pipe, its last line kept.
  process.setReadChannel(QProcess::StandardError);
  const pid_t parent = ::getpid();
  process.setChildProcessModifier([&inherited, parent] {
    // In the child, before the program replaces it: only calls safe after fork.
    for (const int fd : inherited) ::fcntl(fd, F_SETFD, 0);
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != parent) ::_exit(127);
  });
  TLastLine last;
  std::string output;
  TLocalWait wait;
  // What the pipe holds is taken in as it comes, so the process object's buffer never grows
  // beyond one read.
  const auto drain = [&process, &last, &output, keep_output] {
    char buffer[4096];
    for (qint64 n; (n = process.read(buffer, sizeof buffer)) > 0;) {
      const std::string_view bytes(buffer, static_cast<std::size_t>(n));
      last.add(bytes);
      if (output.size() < keep_output) output += bytes.substr(0, keep_output - output.size());
    }
  };
  QObject::connect(&process, &QProcess::readyRead, drain);
  QObject::connect(&process, &QProcess::finished, [&wait] { wait.quit(); });
  process.start();
  if (!process.waitForStarted(-1))
    return {false, -1, process.errorString().toStdString(), false, {}, {}};
  std::optional<TStopSignal::TWatch> watch;
  if (cancel) watch.emplace(*cancel, [&wait] { wait.quit(); });
  while (process.state() != QProcess::NotRunning) {
    if (cancel && cancel->raised()) {
      process.kill();
      process.waitForFinished(-1);
      drain();
      return {true, -1, {}, true, last.line(), std::move(output)};
    }
    wait.run();
  }
  drain();
  const bool normal = process.exitStatus() == QProcess::NormalExit;
  return {true,
          normal ? process.exitCode() : -1,
          normal ? "" : "it crashed",
          false,
          last.line(),
          std::move(output)};
}

namespace {

// The converter's last line as the failure message quotes it: ": " and the line, or nothing. The
// files it names by their descriptor paths mean nothing to the user, so such a name before the
// words is left out.
std::string converter_words(std::string line, const std::vector<std::string>& paths) {
  for (const std::string& path : paths)
    if (line.starts_with(path + ": ")) line = text_trim(line.substr(path.size() + 2));
  return line.empty() ? "" : ": " + line;
}

// What make_output ends with: nothing when the video took the target's name, else why not.
struct TPlaced {
  std::string failure;
  bool kept_beside = false;  // the user kept the file at the target; the video stands beside it
};

// "Clip live (2).avi" for "Clip live.avi" and 2.
std::string name_beside(const std::string& target, int number) {
  const std::size_t dot = target.rfind('.');
  const std::size_t stem = dot == std::string::npos || dot == 0 ? target.size() : dot;
  return target.substr(0, stem) + " (" + std::to_string(number) + ")" + target.substr(stem);
}

// A write that failed where no room is left failed for want of room, whatever the file system
// called it: fusefat says EPERM.
bool no_room_left(int fd) {
  struct statvfs space {};
  return ::fstatvfs(fd, &space) == 0 && space.f_blocks > 0 && space.f_bavail == 0;
}

// Writes all of the bytes, however few each write takes; false with errno when one takes none.
bool write_all(int fd, const char* bytes, std::size_t size) {
  for (ssize_t written; size > 0; bytes += written, size -= static_cast<std::size_t>(written))
    if ((written = ::write(fd, bytes, size)) <= 0) {
      if (written == 0) errno = ENOSPC;
      return false;
    }
  return true;
}

// Copies the size bytes of from into to, both from their start; false with errno when the copy
// is not whole.
bool copy_bytes(int from, int to, off_t size) {
  bool by_kernel = true;
  char buffer[1 << 16];
  for (off_t copied = 0; copied < size;) {
    const auto most = static_cast<std::size_t>(size - copied);
    const ssize_t n = by_kernel ? ::copy_file_range(from, nullptr, to, nullptr, most, 0)
                                : ::read(from, buffer, std::min(most, sizeof buffer));
    if (by_kernel && n < 0 && copied == 0 &&
        (errno == EXDEV || errno == EINVAL || errno == ENOSYS || errno == EOPNOTSUPP)) {
      by_kernel = false;  // not between these files: read and write instead
      continue;
    }
    if (n == 0) errno = EIO;  // the source ended before its size
    if (n <= 0) return false;
    if (!by_kernel && !write_all(to, buffer, static_cast<std::size_t>(n))) return false;
    copied += n;
  }
  return true;
}

// The file that info describes still stands at the name in the folder at.
bool still_at(const struct stat& info, int at, const std::string& name) {
  struct stat named {};
  return ::fstatat(at, name.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 &&
         named.st_dev == info.st_dev && named.st_ino == info.st_ino;
}

// A new hidden working file in the folder at, for writing, held by a shared lock from the start
// so that no other job's sweep takes it while it is written; -1 with errno when none can be made.
int create_working_file(int at, std::string_view ending, mode_t mode, std::string& name) {
  for (int attempt = 0; attempt < 100; ++attempt) {
    name = working_name(ending);
    const int fd =
        ::openat(at, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    if (fd < 0 && errno == EEXIST) continue;
    if (fd < 0) return -1;
    // Another job's sweep may take the fresh file before it is locked: then another name.
    if (::flock(fd, LOCK_SH | LOCK_NB) == 0 && stands_at(fd, at, name)) return fd;
    ::close(fd);
  }
  errno = EEXIST;
  return -1;
}

// Gives the file at from the name to by a copy, where neither a rename that never replaces nor a
// second name can be had (FAT through FUSE). The copy is made under a hidden working name and
// takes the name to only once it is whole on the disk, so a copy cut short (a full disk, a kill)
// never stands at the name: a later job's sweep removes it. The name is taken by an exclusive
// create, which keeps EEXIST meaning that something stands there, and the whole copy is renamed
// over that empty file of its own. The source goes only then; a copy that fails takes away its
// own files, never another one.
bool copy_without_replacing(int at, const std::string& from, const std::string& to) {
  // Nothing to copy for when something stands at the name already.
  struct stat there {};
  if (::fstatat(at, to.c_str(), &there, AT_SYMLINK_NOFOLLOW) == 0) {
    errno = EEXIST;
    return false;
  }
  const int source = ::openat(at, from.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (source < 0) return false;
  struct stat info {};
  std::string working;
  const int copy = ::fstat(source, &info) == 0
                       ? create_working_file(at, ".part", info.st_mode & 07777, working)
                       : -1;
  int error = errno;
  bool whole = false;
  if (copy >= 0) {
    // The source's own mode whatever the umask, as a rename keeps it; FAT keeps none and refuses.
    ::fchmod(copy, info.st_mode & 07777);
    whole = copy_bytes(source, copy, info.st_size) && ::fsync(copy) == 0;
    error = errno;
    if (!whole && no_room_left(copy)) error = ENOSPC;
    if (whole) {
      const int name =
          ::openat(at, to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
      struct stat made {};
      whole = name >= 0 && ::fstat(name, &made) == 0;
      error = errno;
      // Closed before the copy is renamed over it: FUSE keeps a file that is replaced while
      // open under a hidden name of its own.
      if (name >= 0) ::close(name);
      if (whole) {
        // Only over the file just made: one put in its place since stays, and is asked about.
        whole = still_at(made, at, to);
        error = EEXIST;
        if (whole && ::renameat(at, working.c_str(), at, to.c_str()) != 0) {
          error = errno;
          whole = false;
        }
        if (!whole && still_at(made, at, to)) ::unlinkat(at, to.c_str(), 0);
      }
    }
    struct stat copied {};
    const bool known = ::fstat(copy, &copied) == 0;
    // Closed first, for the same reason: a half copy goes, not under FUSE's name for it.
    ::close(copy);
    if (!whole && known && still_at(copied, at, working)) ::unlinkat(at, working.c_str(), 0);
  }
  ::close(source);
  if (whole) ::unlinkat(at, from.c_str(), 0);
  errno = error;
  return whole;
}

// Gives the file at from the name to, in the folder at, unless something stands there already.
bool rename_without_replacing(int at, const std::string& from, const std::string& to) {
  if (::renameat2(at, from.c_str(), at, to.c_str(), RENAME_NOREPLACE) == 0) return true;
  if (errno != EINVAL) return false;
  // A file system that knows no such rename (NFS, some FUSE ones): a second name, which is never
  // given where one stands, then the first one goes.
  if (::linkat(at, from.c_str(), at, to.c_str(), 0) == 0) {
    ::unlinkat(at, from.c_str(), 0);
    return true;
  }
  // Nor second names (FAT through FUSE): a copy.
  if (errno != EPERM) return false;
  return copy_without_replacing(at, from, to);
}

// Gives the new file at from the target's name, never replacing a file there that the user did
// not agree to replace: one that appeared since the question, or another than the one agreed to,
// brings the question again. A No puts the new file beside the target under a free name.
TPlaced put_in_place(TOutputPlace& place, const std::string& from, TConversionView& window) {
  const int at = place.folder.descriptor();
  const std::string target_path = place.folder.path_of(place.target);
  const auto could_not = [&](const std::string& path) {
    return TPlaced{"The video could not be saved as \"" + path + "\" (" + std::strerror(errno) +
                   ")"};
  };
  for (;;) {
    if (rename_without_replacing(at, from, place.target)) return {};
    if (errno != EEXIST) return could_not(target_path);
    const std::optional<TFileId> there = place.folder.entry(place.target);
    if (!there) continue;  // gone again
    if (place.agreed == there) {
      // Exactly the file the user agreed to replace.
      if (::renameat(at, from.c_str(), at, place.target.c_str()) == 0) return {};
      return could_not(target_path);
    }
    if (!window.ask_overwrite(target_path, true)) break;
    place.agreed = there;
  }
  const std::string kept_target = "\"" + target_path + "\" appeared during the job and was kept";
  for (int number = 2; number < 100; ++number) {
    const std::string beside = name_beside(place.target, number);
    if (rename_without_replacing(at, from, beside))
      return {kept_target + ". " + place.folder.kept_as("new video", "was", beside), true};
    if (errno != EEXIST) break;
  }
  // No name beside it could be had: the new video is not made, and the download stays.
  return {kept_target + "; the new video could not be saved beside it"};
}

// How much of the converter's report of its inputs is read: far more than the lines of any
// real file's streams, bounded all the same.
constexpr std::size_t report_limit = 1 << 20;

// What a failed run of the converter says: nothing when it ended well.
std::string run_failure(const TRunResult& run, const std::vector<std::string>& paths) {
  if (run.cancelled) return "The conversion was cancelled";
  if (!run.started) return "The converter could not be started (" + run.error + ")";
  if (run.exit_code < 0) return "The converter stopped unexpectedly";
  if (run.exit_code != 0)
    return "The conversion failed (the converter ended with code " + std::to_string(run.exit_code) +
           converter_words(run.last_line, paths) + ")";
  return {};
}

// Runs the converter on the download (and the sound beside it) into a new file of its own in the
// save folder and gives that file the target's name once it is good. For FLV, an input that the
// converter cannot read or start for is left to be moved as it is: move_instead says so.
TPlaced convert(const TConverterFile& converter, const TFileStream& download,
                const TFileStream* sound, TOutputPlace& place, int format_index,
                TConversionView& window, TStopSignal& abandon, bool& move_instead) {
  // The very files downloaded, whatever stands at their names by now.
  std::vector<int> sources;
  for (const TFileStream* file : {&download, sound}) {
    if (!file) continue;
    const int source = reopen_read_only(file->descriptor());
    if (source < 0) {
      const std::string reason = std::strerror(errno);
      for (const int open : sources) ::close(open);
      return {"The download could not be read (" + reason + ")"};
    }
    sources.push_back(source);
  }
  const auto close_sources = [&sources] {
    for (const int source : sources) ::close(source);
  };
  std::vector<std::string> inputs;
  for (const int source : sources) inputs.push_back(descriptor_path(source));
  window.converting(true);
  // MP4, MP3 and FLV depend on what the inputs hold, which the converter itself reports.
  std::optional<TInputStreams> streams;
  if (format_index == 2 || format_index == 4 || format_index == 5) {
    const TRunResult report =
        run_and_wait(converter.program(), probe_arguments(inputs), sources, &abandon, report_limit);
    if (!report.cancelled && report.started)
      streams = read_input_report(report.output, inputs.size());
    // The converter ends its report with code 1, as no output is named; an input that it could
    // not read makes its last line say why.
    std::string failure;
    if (!streams) {
      failure = run_failure(report, inputs);
      if (failure.empty()) failure = "The converter did not say what the download holds";
    } else if (format_index == 5 && !streams->audio)
      failure = "The download holds no sound to save as MP3";
    else if (!streams->video && !streams->audio)
      failure = "The download holds neither video nor sound";
    if (!failure.empty()) {
      window.converting(false);
      close_sources();
      // For FLV, what the converter cannot read (or not start for) is moved as it came, as the
      // old services' Flash video always was taken on trust; a cancel keeps it as a download.
      move_instead = format_index == 2 && !sound && !report.cancelled;
      return move_instead ? TPlaced{} : TPlaced{failure};
    }
  }
  std::optional<TFileStream> part;
  try {
    // Hidden like the converter until it takes the target's name.
    part.emplace(place.folder, working_name(".part"), TFileStream::TCreate::new_file);
  } catch (const std::exception& failure) {
    window.converting(false);
    close_sources();
    return {failure.what()};
  }
  const std::string to = descriptor_path(part->descriptor());
  std::vector<int> inherited = sources;
  inherited.push_back(part->descriptor());
  const TRunResult run =
      run_and_wait(converter.program(), converter_arguments(format_index, inputs, to, streams),
                   inherited, &abandon);
  window.converting(false);
  close_sources();
  struct stat written {};
  const bool has_data = ::fstat(part->descriptor(), &written) == 0 && written.st_size > 0;
  std::vector<std::string> paths = inputs;
  paths.push_back(to);
  TPlaced placed{run_failure(run, paths)};
  if (placed.failure.empty()) {
    if (!has_data)
      placed.failure = "The conversion produced no video";
    else if (part->stands())
      placed = put_in_place(place, part->name(), window);
    else
      placed.failure = "The conversion's output was taken away from the save folder";
  }
  // What the converter left is incomplete or has gone; the old target stays as it was.
  if (!placed.failure.empty() && !placed.kept_beside) part->remove();
  part->close();
  return placed;
}

// The download holds Flash video, as far as its first bytes tell.
bool download_holds_flash_video(const TFileStream& download) {
  const int fd = reopen_read_only(download.descriptor());
  if (fd < 0) return false;
  const bool flash = holds_flash_video(fd);
  ::close(fd);
  return flash;
}

}  // namespace

void make_output(TConverterFile converter, TFileStream& download, TOutputPlace place,
                 int format_index, TConversionView& window, TStopSignal& abandon,
                 TFileStream* sound) {
  TPlaced placed;
  // The download itself takes the target's name: Flash video saved as FLV.
  bool moved = false;
  if (format_index >= 0 && format_index <= 5) {
    moved = format_index == 2 && !sound && download_holds_flash_video(download);
    if (!moved)
      placed = convert(converter, download, sound, place, format_index, window, abandon, moved);
    // The download already is the Flash video: it takes the target's name in one step, so the
    // old target is replaced only by the whole new file.
    if (moved)
      placed = download.stands() ? put_in_place(place, download.name(), window)
                                 : TPlaced{"The download was taken away from the save folder"};
  } else {
    placed.failure = "There is no output format " + std::to_string(format_index);
  }
  // The Flash video is the download itself: what the next Start would need goes with its name.
  if (moved && (placed.failure.empty() || placed.kept_beside)) remove_record(download.descriptor());
  const bool cancelled = abandon.raised();
  // A download that was whole stays when the conversion did not come to an end, also when it
  // was cancelled: the next Start converts it without fetching it again. The download goes
  // first, then the sound, then the converter.
  const bool failed = !placed.failure.empty() && !placed.kept_beside;
  const bool kept = failed && !place.download_is_copy && download.stands();
  if (!kept) download.remove();
  download.close();
  const bool sound_kept = failed && sound && sound->stands();
  if (sound) {
    if (!sound_kept) sound->remove();
    sound->close();
  }
  converter.remove();
  window.enable_all();
  if (placed.failure.empty() || cancelled) return;
  if (kept)
    placed.failure += ". " + place.folder.kept_as("downloaded video", "was", download.name());
  if (sound_kept)
    placed.failure += ". " + place.folder.kept_as("downloaded sound", "was", sound->name());
  throw TFailure(placed.failure);
}

}  // namespace clipwell
