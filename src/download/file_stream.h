#pragma once
// Files the job creates in the save folder: written block by block, always created by this job
// and never through a link that someone else put in their place.

#include <cstdint>
#include <string>
#include <string_view>

#include "download/save_folder.h"
#include "text/text.h"

namespace clipwell {

// Another job holds the temporary download of the same name.
class TFileBusy : public TFailure {
 public:
  TFileBusy() : TFailure("Another download to this file is in progress") {}
};

class TFileStream {
 public:
  enum class TCreate {
    // The temporary download: created afresh and locked for as long as the stream lives. A
    // leftover file or link of that name is removed first (the link itself, never what it
    // points to); one that a running job holds fails with TFileBusy.
    claimed,
    // The temporary download as claimed above, except that a leftover that nobody holds is kept
    // to go on from: a plain file of this user's with no other name. Writes go on at its end.
    resumable,
    // A new file, locked while the stream lives; an existing file or link of that name fails.
    new_file,
    // A new file that only the owner can read, write and run, locked like the one above.
    new_private_executable,
  };

  // In the save folder, by its descriptor. Fails with "Cannot create file "path". reason".
  TFileStream(const TSaveFolder& folder, std::string name, TCreate create = TCreate::claimed);
  // Takes over descriptor: a file that stands at name in the folder, made for this job (by a
  // program it ran, say) and holding its lock. It goes on as a new_file would.
  TFileStream(const TSaveFolder& folder, std::string name, int descriptor);
  // At a path, for files outside any job's folder.
  explicit TFileStream(std::string path, TCreate create = TCreate::claimed);
  ~TFileStream();
  TFileStream(const TFileStream&) = delete;
  TFileStream& operator=(const TFileStream&) = delete;

  // Fails with "Error writing to file "path". reason" (a full disk, say).
  void write(std::string_view block);
  // Writes block at offset (pwrite), for a download fetched in parts; the file grows to hold it.
  void write_at(std::int64_t offset, std::string_view block);
  // Cuts the file to size bytes; writes go on from there. Cut to nothing, the name gets a new
  // empty file, made and locked like the first (an exclusive create), so that a download that
  // starts over writes on any file system; fails like the constructor when it cannot be made.
  void truncate_to(std::int64_t size);
  // Gives the file made another name in its folder, where nothing stands at that name; false
  // when something does or the file system cannot (the file keeps its name then).
  bool rename_to(const std::string& name);
  // Ends the stream; a claim ends with it.
  void close();
  // The file made is still at its name.
  bool stands() const;
  // Deletes the file made, if it is still at its name, and ends the stream.
  void remove();
  // The path for messages, and the folder and name that the file is reached by.
  const std::string& path() const { return m_path; }
  int folder() const { return m_folder; }
  const std::string& name() const { return m_name; }
  int descriptor() const { return m_fd; }
  // The bytes in the file: those written, after those it held when it was opened.
  std::int64_t written() const { return m_written; }

 private:
  TFileStream(int folder, std::string name, std::string path, TCreate create);

  int m_folder;
  std::string m_name;
  std::string m_path;
  TCreate m_create;
  int m_fd = -1;
  std::int64_t m_written = 0;
};

// The file behind fd is the one at the name in the folder (a descriptor, or AT_FDCWD), not one
// put there since.
bool stands_at(int fd, int folder, const std::string& name);

// A read-only descriptor of the file behind fd, the very file and not whatever its name points
// to by now; -1 when it cannot be had.
int reopen_read_only(int fd);

// "/proc/self/fd/N": a name of the file behind descriptor N that nobody can swap, for a child
// process that inherits N.
std::string descriptor_path(int fd);

}  // namespace clipwell
