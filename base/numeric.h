// Conversions of unsigned values into SQLite's signed 64-bit integers.
#pragma once

#include <cstdint>
#include <limits>
#include <string_view>

#include "base/error.h"

namespace trovex {

inline constexpr std::string_view kNumberTooLarge = "number too large to fit in target type";

// The value as a signed 64-bit integer; "number too large to fit in target
// type" above 2^63-1.
inline Result<std::int64_t> to_int64(std::uint64_t value) {
  if (value > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
    return fail(std::string(kNumberTooLarge));
  return static_cast<std::int64_t>(value);
}

}  // namespace trovex
