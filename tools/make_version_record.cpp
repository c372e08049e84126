// Build-time generator: writes the program's version record to the file named by its argument.

#include <cstdio>
#include <fstream>

#include "version_record.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: make_version_record OUTPUT\n");
    return 2;
  }
  const auto bytes = clipwell::tools::lay_out(clipwell::tools::clipwell_version_record());
  std::ofstream out(argv[1], std::ios::binary);
  out.write(reinterpret_cast<const char*>(bytes.data()),
            static_cast<std::streamsize>(bytes.size()));
  return out ? 0 : 1;
}
