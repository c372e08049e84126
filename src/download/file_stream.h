#pragma once
// A file written block by block and closed once: the temporary download, created afresh (an
// existing one is cut to zero length), or the converter, a new owner-only executable.

#include <string>
#include <string_view>

namespace clipwell {

// The folder joined with a file name by the platform's separator.
std::string join_path(std::string_view folder, std::string_view name);

class TFileStream {
 public:
  enum class TCreate {
    replace,
    // Never through an existing file or link: nothing can stand in its place.
    new_private_executable,
  };

  // Fails with "Cannot create file "path". reason".
  explicit TFileStream(std::string path, TCreate create = TCreate::replace);
  ~TFileStream();
  TFileStream(const TFileStream&) = delete;
  TFileStream& operator=(const TFileStream&) = delete;

  // Fails with "Error writing to file "path". reason" (a full disk, say).
  void write(std::string_view block);
  void close();
  const std::string& path() const { return m_path; }

 private:
  std::string m_path;
  int m_fd = -1;
};

}  // namespace clipwell
