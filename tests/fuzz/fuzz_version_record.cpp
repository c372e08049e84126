// The version record walk on any bytes: it ends, it never reads outside the record.
#include <QByteArray>
#include <cstdint>

#include "text/text.h"
#include "versioninfo/u_versioninfo.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto info = clipwell::TVersionInfo::from_record(
      QByteArray(reinterpret_cast<const char*>(data), static_cast<qsizetype>(size)));
  for (const char* key : {"ProductName", "FileVersion", "x"}) {
    try {
      info->GetStringValue(key);
    } catch (const clipwell::TFailure&) {
    }
  }
  return 0;
}
