// The generation fingerprint: one text naming every input that shapes a
// generation's vectors, its text-only and custom-media-policy variants, and
// the tests that decide whether a stored generation may be searched, resumed
// or used as a donor.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "trovex-media/media_policy.h"

namespace trovex {

inline constexpr std::string_view kTextChunkPolicy = "byte64k-overlap512-title512-v1";
inline constexpr std::string_view kDefaultMediaPolicy = "image280-frame70-audio30s-overlap2-distributed240-scene120-v1";

inline constexpr std::string_view kTextOnlySuffix = ":text-only";
inline constexpr std::string_view kCustomPolicyMarker = ":custom-";

enum class FingerprintMatch : std::uint8_t {
  kCompatibleTextOnly = 0,
  kCompatibleWithMedia = 1,
  kIncompatible = 2,
};

// The embedder identity, the text chunk policy, the media model identity of
// the built-in model and the default media policy, joined by ":".
std::string format_generation_fingerprint(std::string_view embedder_identity);

// The fingerprint of a full run under `policy`: the base unchanged while the
// eight fingerprinted values are the defaults, else the base followed by
// ":custom-" and the frame budget, minimum frame interval, scene-frame
// budget, audio window, audio overlap, audio-window budget, maximum duration
// and byte budget, in that order (not the order the policy declares them).
// The tool deadline and the scratch directory do not count.
std::string format_media_run_fingerprint(std::string_view base, const media::MediaPolicy& policy);

// The fingerprint of a text-only rebuild.
std::string format_text_only_fingerprint(std::string_view base);

// Whether `stored` is `expected` itself, its text-only variant, or `expected`
// with a well-formed custom media policy.
bool fingerprint_matches(std::string_view expected, std::string_view stored);

// `fingerprint` without a trailing ":text-only", or without its last
// ":custom-" part when that part is a well-formed custom media policy;
// otherwise unchanged. Always a prefix of the argument.
std::string strip_fingerprint_variant(std::string_view fingerprint);

FingerprintMatch classify_generation_fingerprint(std::string_view expected, std::string_view stored);

}  // namespace trovex
