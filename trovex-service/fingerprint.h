// The generation fingerprint: one text naming every input that shapes a
// generation's vectors, its text-only and custom-media-policy variants, and
// the tests that decide whether a stored generation may be searched, resumed
// or used as a donor.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace trovex {

inline constexpr std::string_view kTextOnlySuffix = ":text-only";
inline constexpr std::string_view kCustomPolicyMarker = ":custom-";

enum class FingerprintMatch : std::uint8_t {
  kCompatibleTextOnly = 0,
  kCompatibleWithMedia = 1,
  kIncompatible = 2,
};

// Whether `stored` is `expected` itself, its text-only variant, or `expected`
// with a well-formed custom media policy.
bool fingerprint_matches(std::string_view expected, std::string_view stored);

// `fingerprint` without a trailing ":text-only", or without its last
// ":custom-" part when that part is a well-formed custom media policy;
// otherwise unchanged. Always a prefix of the argument.
std::string strip_fingerprint_variant(std::string_view fingerprint);

FingerprintMatch classify_generation_fingerprint(std::string_view expected, std::string_view stored);

}  // namespace trovex
