#pragma once

#include <cstdint>

namespace clipwell {

// The bytes from `from` up to, not including, `to`.
struct TByteRun {
  std::int64_t from = 0;
  std::int64_t to = 0;
  std::int64_t size() const { return to - from; }
  bool operator==(const TByteRun&) const = default;
};

}  // namespace clipwell
