/*
 * Formats and compares the strings that tell how a generation was embedded. A base joins the
 * embedder, text policy, media model and default media policy; a variant appends either the
 * text-only suffix or a custom media policy of eight numbers. Matching accepts the base itself or
 * the base followed by one valid suffix. Classification first strips the expected string to its
 * base, so either side may be a variant.
 */
#include "trovex-service/fingerprint.h"

#include <array>
#include <charconv>
#include <optional>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "trovex-assets/pins/model_pins.h"

namespace trovex {

namespace {

// Shared by the formatter and the parser. Changing it makes the parser reject suffixes already
// stored with eight numbers.
constexpr std::size_t kCustomPolicyValues = 8;

bool ends_with_text_only(std::string_view text) {
  return text.size() >= kTextOnlySuffix.size() && text.ends_with(kTextOnlySuffix);
}

// One piece of a custom policy: ASCII digits, optionally after one "+",
// within the unsigned 64-bit range.
std::optional<std::uint64_t> parse_piece(std::string_view piece) {
  if (piece.starts_with('+')) piece.remove_prefix(1);
  if (piece.empty()) return std::nullopt;
  std::uint64_t value = 0;
  const auto [end, error] = std::from_chars(piece.data(), piece.data() + piece.size(), value);
  // from_chars stops at the first non-digit, so "12x" yields 12 and is caught by the end check.
  // "++5" fails too, because only one plus is removed.
  if (error != std::errc() || end != piece.data() + piece.size()) return std::nullopt;
  return value;
}

// The numbers after ":custom-", split at every "-" (empty pieces count).
bool is_valid_custom_policy(std::string_view rest) {
  std::array<std::uint64_t, kCustomPolicyValues> values{};
  std::size_t count = 0;
  while (true) {
    const std::size_t dash = rest.find('-');
    const auto value = parse_piece(rest.substr(0, dash));
    // The count is tested before the write, so a ninth number is refused rather than stored past
    // the array. An empty piece, as in "1--2", fails in parse_piece.
    if (!value || count == kCustomPolicyValues) return false;
    values[count++] = *value;
    if (dash == std::string_view::npos) break;
    rest.remove_prefix(dash + 1);
  }
  if (count != kCustomPolicyValues) return false;
  // The names must follow the order in which format_media_run_fingerprint lists the values.
  const auto [frame_budget, frame_interval, scene_budget, audio_window, audio_overlap, audio_budget, max_duration,
              byte_budget] = values;
  (void)frame_interval;
  (void)scene_budget;
  (void)byte_budget;
  // An audio window of 5000 with an overlap of 4999 passes, with 5000 it does not. The duration
  // must fit an unsigned 32-bit integer.
  return frame_budget >= 2 && audio_window >= 5000 && audio_window <= 30000 && audio_overlap < audio_window &&
         audio_budget != 0 && max_duration <= 4294967295ULL;
}

}  // namespace

std::string format_generation_fingerprint(std::string_view embedder_identity) {
  return fmt::format("{}:{}:{}:{}", embedder_identity, kTextChunkPolicy, media_model_identity(builtin_model_pins()),
                     kDefaultMediaPolicy);
}

std::string format_media_run_fingerprint(std::string_view base, const media::MediaPolicy& policy) {
  const media::MediaPolicy defaults;
  const std::array<std::uint64_t, kCustomPolicyValues> values = {
      policy.frame_budget,    policy.min_frame_interval_ms, policy.scene_frame_budget,    policy.audio_window_ms,
      policy.audio_overlap_ms, policy.audio_window_budget,  policy.max_media_duration_ms, policy.max_file_bytes,
  };
  const std::array<std::uint64_t, kCustomPolicyValues> default_values = {
      defaults.frame_budget,     defaults.min_frame_interval_ms, defaults.scene_frame_budget,
      defaults.audio_window_ms,  defaults.audio_overlap_ms,      defaults.audio_window_budget,
      defaults.max_media_duration_ms, defaults.max_file_bytes,
  };
  // With all eight values at their defaults the base is returned unchanged, so such a run matches
  // by plain equality.
  if (values == default_values) return std::string(base);
  return fmt::format("{}{}{}", base, kCustomPolicyMarker, fmt::join(values, "-"));
}

std::string format_text_only_fingerprint(std::string_view base) { return fmt::format("{}{}", base, kTextOnlySuffix); }

bool fingerprint_matches(std::string_view expected, std::string_view stored) {
  if (stored == expected) return true;
  if (!stored.starts_with(expected)) return false;
  const std::string_view rest = stored.substr(expected.size());
  if (rest == kTextOnlySuffix) return true;
  if (!rest.starts_with(kCustomPolicyMarker)) return false;
  return is_valid_custom_policy(rest.substr(kCustomPolicyMarker.size()));
}

std::string strip_fingerprint_variant(std::string_view fingerprint) {
  if (ends_with_text_only(fingerprint)) {
    return std::string(fingerprint.substr(0, fingerprint.size() - kTextOnlySuffix.size()));
  }
  // The last marker is used, in case the base contains the same text itself. The tail is cut only
  // when it parses as a valid policy; otherwise the whole string is returned.
  const std::size_t marker = fingerprint.rfind(kCustomPolicyMarker);
  if (marker == std::string_view::npos) return std::string(fingerprint);
  const std::string_view base = fingerprint.substr(0, marker);
  return std::string(fingerprint_matches(base, fingerprint) ? base : fingerprint);
}

FingerprintMatch classify_generation_fingerprint(std::string_view expected, std::string_view stored) {
  // Only the bases have to agree: an expected string with one custom policy accepts a stored one
  // with a different policy, or with none.
  const std::string base = strip_fingerprint_variant(expected);
  if (!fingerprint_matches(base, stored)) return FingerprintMatch::kIncompatible;
  return ends_with_text_only(stored) ? FingerprintMatch::kCompatibleTextOnly : FingerprintMatch::kCompatibleWithMedia;
}

}  // namespace trovex
