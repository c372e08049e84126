#pragma once
// The converter carried inside the program: written out for each job under a random hidden name
// in the save folder, run from the descriptor taken as it was written, and deleted again.

#include <string>
#include <string_view>

#include "download/save_folder.h"

namespace clipwell {

// Writes the embedded resource of that type and name (letter case ignored) to a new file at
// path, owner-only and executable, never through an existing file or link, and gives a
// read-only descriptor of the file written (-1 where the system cannot give one). Fails with
// "Resource %s not found", or with the file layer's error; a partly written file is removed.
int extract_resource(std::string_view type, std::string_view name, const std::string& path);
// The same into a new file of that name in the folder.
int extract_resource(std::string_view type, std::string_view name, const TSaveFolder& folder,
                     const std::string& file_name);

// The converter written out for one job. What runs is the file behind the descriptor taken when
// it was written, so nothing put in its place in the save folder afterwards can run instead.
class TConverterFile {
 public:
  // The file at path, or at the name in the folder (a descriptor), run through descriptor.
  explicit TConverterFile(std::string path, int descriptor = -1);
  TConverterFile(const TSaveFolder& folder, std::string name, int descriptor);
  TConverterFile(TConverterFile&& other) noexcept;
  TConverterFile& operator=(TConverterFile&&) = delete;
  ~TConverterFile() { remove(); }

  const std::string& path() const { return m_path; }
  // What to start.
  std::string program() const;
  // Closes the descriptor and deletes the file, if it is still the one written; the outcome is
  // not looked at.
  void remove();

 private:
  int m_folder;
  std::string m_name;
  std::string m_path;
  int m_fd = -1;
};

// Writes the converter into the save folder: a dot (hidden), six random characters and
// "_qrtx.exe".
TConverterFile extract_converter(const TSaveFolder& save_folder);

}  // namespace clipwell
