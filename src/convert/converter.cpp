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
#include <QResource>
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <optional>
#include <random>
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

std::vector<std::string> converter_arguments(int format_index, const std::string& input,
                                             const std::string& output) {
  // An option applies to the file named after it, so the tag follows the input. The output is
  // our own new file, so the converter may write over it.
  switch (format_index) {
    case 0:
      return {"-y", "-i", input, "-vtag", "XVID", "-f", "avi", output};
    case 1:
      return {"-y", "-i", input, "-vcodec", "mpeg1video", "-r", "30", "-f", "mpeg", output};
    case 3:
      return {"-y", "-i", input, "-b", "500k", "-f", "asf", output};
    default:
      return {};
  }
}

TRunResult run_and_wait(const std::string& program, const std::vector<std::string>& arguments,
                        const std::vector<int>& inherited, TStopSignal* cancel) {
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
  TLocalWait wait;
  // What the pipe holds is taken in as it comes, so the process object's buffer never grows
  // beyond one read.
  const auto drain = [&process, &last] {
    char buffer[4096];
    for (qint64 n; (n = process.read(buffer, sizeof buffer)) > 0;)
      last.add(std::string_view(buffer, static_cast<std::size_t>(n)));
  };
  QObject::connect(&process, &QProcess::readyRead, drain);
  QObject::connect(&process, &QProcess::finished, [&wait] { wait.quit(); });
  process.start();
  if (!process.waitForStarted(-1))
    return {false, -1, process.errorString().toStdString(), false, {}};
  std::optional<TStopSignal::TWatch> watch;
  if (cancel) watch.emplace(*cancel, [&wait] { wait.quit(); });
  while (process.state() != QProcess::NotRunning) {
    if (cancel && cancel->raised()) {
      process.kill();
      process.waitForFinished(-1);
      drain();
      return {true, -1, {}, true, last.line()};
    }
    wait.run();
  }
  drain();
  const bool normal = process.exitStatus() == QProcess::NormalExit;
  return {true, normal ? process.exitCode() : -1, normal ? "" : "it crashed", false, last.line()};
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

// Runs the converter on the download into a new file of its own in the save folder and gives
// that file the target's name once it is good.
TPlaced convert(const TConverterFile& converter, const TFileStream& download, TOutputPlace& place,
                int format_index, TConversionView& window, TStopSignal& abandon) {
  // The very file downloaded, whatever stands at its name by now.
  const int source = reopen_read_only(download.descriptor());
  if (source < 0)
    return {"The download could not be read (" + std::string(std::strerror(errno)) + ")"};
  std::optional<TFileStream> part;
  try {
    // Hidden like the converter until it takes the target's name.
    part.emplace(place.folder, working_name(".part"), TFileStream::TCreate::new_file);
  } catch (const std::exception& failure) {
    ::close(source);
    return {failure.what()};
  }
  window.converting(true);
  const std::string from = descriptor_path(source), to = descriptor_path(part->descriptor());
  const TRunResult run =
      run_and_wait(converter.program(), converter_arguments(format_index, from, to),
                   {source, part->descriptor()}, &abandon);
  window.converting(false);
  ::close(source);
  struct stat written {};
  const bool has_data = ::fstat(part->descriptor(), &written) == 0 && written.st_size > 0;
  TPlaced placed;
  if (run.cancelled)
    placed.failure = "The conversion was cancelled";
  else if (!run.started)
    placed.failure = "The converter could not be started (" + run.error + ")";
  else if (run.exit_code < 0)
    placed.failure = "The converter stopped unexpectedly";
  else if (run.exit_code != 0)
    placed.failure = "The conversion failed (the converter ended with code " +
                     std::to_string(run.exit_code) + converter_words(run.last_line, {from, to}) +
                     ")";
  else if (!has_data)
    placed.failure = "The conversion produced no video";
  else if (part->stands())
    placed = put_in_place(place, part->name(), window);
  else
    placed.failure = "The conversion's output was taken away from the save folder";
  // What the converter left is incomplete or has gone; the old target stays as it was.
  if (!placed.failure.empty() && !placed.kept_beside) part->remove();
  part->close();
  return placed;
}

}  // namespace

void make_output(TConverterFile converter, TFileStream& download, TOutputPlace place,
                 int format_index, TConversionView& window, TStopSignal& abandon) {
  TPlaced placed;
  if (format_index == 0 || format_index == 1 || format_index == 3) {
    placed = convert(converter, download, place, format_index, window, abandon);
  } else if (format_index == 2) {
    // The download already is the Flash video: it takes the target's name in one step, so the
    // old target is replaced only by the whole new file.
    placed = download.stands() ? put_in_place(place, download.name(), window)
                               : TPlaced{"The download was taken away from the save folder"};
  } else {
    placed.failure = "There is no output format " + std::to_string(format_index);
  }
  // The Flash video is the download itself: what the next Start would need goes with its name.
  if (format_index == 2 && (placed.failure.empty() || placed.kept_beside))
    remove_record(download.descriptor());
  const bool cancelled = abandon.raised();
  // A download that was whole stays when the conversion did not come to an end, also when it
  // was cancelled: the next Start converts it without fetching it again. The download goes
  // first, then the converter.
  const bool kept = !placed.failure.empty() && !placed.kept_beside && !place.download_is_copy &&
                    download.stands();
  if (!kept) download.remove();
  download.close();
  converter.remove();
  window.enable_all();
  if (placed.failure.empty() || cancelled) return;
  if (kept)
    placed.failure += ". " + place.folder.kept_as("downloaded video", "was", download.name());
  throw TFailure(placed.failure);
}

}  // namespace clipwell
