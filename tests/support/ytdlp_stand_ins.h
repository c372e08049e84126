#pragma once
// Stand-ins for yt-dlp, for the answers the real one never gives: each a link to the helper
// program (YTDLP_STAND_IN), named after how it answers.

#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include "temp_folder.h"

namespace clipwell::test {

class TStandIns {
 public:
  std::string program(const std::string& mode) const {
    const std::filesystem::path link = m_folder / mode;
    if (!std::filesystem::exists(link)) std::filesystem::create_symlink(YTDLP_STAND_IN, link);
    return link.string();
  }
  // The stand-in that answers with json, as yt-dlp answers with the video it found.
  std::string told(const std::string& json) const {
    std::ofstream(m_folder / "told.answer", std::ios::binary | std::ios::trunc) << json;
    return program("told");
  }
  // What the stand-in of that mode noted (its process id "pid:", working folder "cwd:",
  // arguments "arg:", proxy variables "env:", a child it started "child:"), one a line: the
  // lines that begin with prefix, without it.
  std::vector<std::string> seen(const std::string& mode, std::string_view prefix = {}) const {
    std::vector<std::string> lines;
    std::ifstream in(m_folder / (mode + ".seen"));
    for (std::string line; std::getline(in, line);)
      if (line.starts_with(prefix)) lines.push_back(line.substr(prefix.size()));
    return lines;
  }
  const TTempFolder& folder() const { return m_folder; }

 private:
  TTempFolder m_folder;
};

}  // namespace clipwell::test
