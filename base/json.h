// JSON text primitives: the one string escaper and number format that every
// JSON output of the system uses.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace trovex::json {

// Appends `text` as a quoted JSON string: `"` and `\` escaped, \b \t \n \f \r,
// other controls as \u00xx, everything else (U+007F and non-ASCII) unchanged.
void append_string(std::string& out, std::string_view text);

// Shortest round-trip decimal; plain notation for decimal exponents -5..=15
// (always with a point: "1.0", "0.00001"), else "1e16", "1.5e-7"; "-0.0";
// null for NaN and infinities.
void append_double(std::string& out, double value);
std::string format_double(double value);

void append_int(std::string& out, std::int64_t value);
void append_uint(std::string& out, std::uint64_t value);

}  // namespace trovex::json
