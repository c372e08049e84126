#include "convert/embedded_converter.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <QDir>
#include <QResource>
#include <functional>
#include <utility>

#include "download/file_stream.h"
#include "download/working_name.h"
#include "text/text.h"

namespace clipwell {

namespace {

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

}  // namespace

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

TConverterFile extract_converter(const TSaveFolder& save_folder) {
  std::string name = working_name(".exe");
  const int descriptor = extract_resource("exefile", "_qrtx", save_folder, name);
  return TConverterFile(save_folder, std::move(name), descriptor);
}

}  // namespace clipwell
