/*
 * Gives a test a private folder that lives as long as its TTempFolder object, with helpers to list
 * a folder and to read and write whole files as raw bytes.
 */
#pragma once
// A fresh folder under the system's temporary folder, removed with everything in it.

#include <filesystem>
#include <fstream>
#include <set>
#include <string>

#include <unistd.h>

namespace clipwell::test {

class TTempFolder {
 public:
  TTempFolder() {
    // The process id separates parallel test programs, the counter the folders within one.
    static int made = 0;
    m_path = std::filesystem::temp_directory_path() /
             ("clipwell-test-" + std::to_string(::getpid()) + "-" + std::to_string(++made));
    // An earlier process with the same id may have left one behind.
    std::filesystem::remove_all(m_path);
    std::filesystem::create_directories(m_path);
  }
  ~TTempFolder() {
    std::error_code ignored;
    // A test may have taken rights away, which would block the removal. The error codes keep the
    // destructor from throwing.
    std::filesystem::permissions(m_path, std::filesystem::perms::owner_all, ignored);
    std::filesystem::remove_all(m_path, ignored);
  }
  TTempFolder(const TTempFolder&) = delete;
  TTempFolder& operator=(const TTempFolder&) = delete;

  const std::filesystem::path& path() const { return m_path; }
  std::string str() const { return m_path.string(); }
  std::filesystem::path operator/(const std::string& name) const { return m_path / name; }

  // The names of the files in the folder.
  std::set<std::string> names() const { return names_in(m_path); }
  static std::set<std::string> names_in(const std::filesystem::path& folder) {
    std::set<std::string> found;
    std::error_code error;
    // A folder that cannot be opened gives an empty set.
    for (const auto& entry : std::filesystem::directory_iterator(folder, error))
      found.insert(entry.path().filename().string());
    return found;
  }

 private:
  std::filesystem::path m_path;
};

inline std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

inline void write_file(const std::filesystem::path& path, const std::string& bytes) {
  // The temporary stream closes here, so the bytes are flushed before the function returns.
  std::ofstream(path, std::ios::binary) << bytes;
}

}  // namespace clipwell::test
