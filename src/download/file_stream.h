#pragma once
// The temporary download: a file created afresh (an existing one is cut to zero length),
// written block by block, closed once.

#include <string>
#include <string_view>

namespace clipwell {

class TFileStream {
 public:
  // Fails with "Cannot create file "path". reason".
  explicit TFileStream(std::string path);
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
