/*
 * Tests the text format that ties a stored generation to the model and media policy it was built
 * with. A fingerprint is a base, optionally followed by one variant: ":text-only" or ":custom-"
 * with eight numbers. The tests cover matching a stored value against a base, stripping the
 * variant, classifying a stored generation, and formatting from the built-in pins. The last test
 * joins them: a formatted custom fingerprint must match its base and strip back to it.
 */
#include "trovex-service/fingerprint.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "trovex-assets/pins/model_pins.h"

namespace trovex {
namespace {

// Fields hold ":" themselves; nothing splits a fingerprint there.
const std::string kBase = "google/model:abc:q8_0:byte64k-overlap512-title512-v1:media:x:y:image280-v1";
// The eight numbers are the default MediaPolicy values spelled out. The formatter writes no suffix
// for a default policy, but a stored one that spells them out must still match.
const std::string kDefaults = ":custom-240-2000-120-30000-2000-600-14400000-17179869184";

// The numbers are, in order: frame budget, minimum frame interval, scene budget, audio window,
// audio overlap, audio window budget, longest duration and file bytes.
TEST(FingerprintMatches, VariantsAndCustomPolicies) {
  struct Case {
    std::string stored;
    bool matches;
  };
  // The accepted rows sit on the limits: at least 2 frames, a window of 5000 to 30000, an overlap
  // below the window (4999 under 5000 passes, 30000 under 30000 does not), at least one audio
  // window, and a duration that fits 32 bits. One plus sign and leading zeros are accepted, while
  // 18446744073709551616 is one past the 64-bit range.
  const std::vector<Case> cases = {
      {kBase, true},
      {kBase + ":text-only", true},
      {kBase + kDefaults, true},
      {kBase + ":custom-+240-2000-120-30000-2000-600-14400000-17179869184", true},
      {kBase + ":custom-2-0-0-5000-4999-1-4294967295-0", true},
      {kBase + ":custom-2-18446744073709551615-0-30000-0-1-0-18446744073709551615", true},
      {kBase + ":custom-0240-2000-120-30000-2000-600-14400000-1", true},
      // Counts and shapes.
      {kBase + ":custom-240-2000-120-30000-2000-600-14400000", false},
      {kBase + ":custom-240-2000-120-30000-2000-600-14400000-1-1", false},
      {kBase + ":custom-240-2000-120-30000-2000-600-14400000-", false},
      {kBase + ":custom--240-2000-120-30000-2000-600-14400000-1", false},
      {kBase + ":custom- 240-2000-120-30000-2000-600-14400000-1", false},
      {kBase + ":custom-++240-2000-120-30000-2000-600-14400000-1", false},
      {kBase + ":custom-240-2000-120-30000-2000-600-14400000-18446744073709551616", false},
      {kBase + ":custom-", false},
      // Bounds.
      {kBase + ":custom-1-2000-120-30000-2000-600-14400000-1", false},
      {kBase + ":custom-240-2000-120-4999-2000-600-14400000-1", false},
      {kBase + ":custom-240-2000-120-30001-2000-600-14400000-1", false},
      {kBase + ":custom-240-2000-120-30000-30000-600-14400000-1", false},
      {kBase + ":custom-240-2000-120-30000-2000-0-14400000-1", false},
      {kBase + ":custom-240-2000-120-30000-2000-600-4294967296-1", false},
      // Both variants at once, another base, other suffixes.
      {kBase + kDefaults + ":text-only", false},
      {kBase + ":text-only" + kDefaults, false},
      {"x" + kBase, false},
      {kBase.substr(0, kBase.size() - 1) + "2", false},
      {kBase + ":text-onl", false},
      {kBase + ":other", false},
      {kBase.substr(0, kBase.size() - 1), false},
  };
  for (const Case& c : cases) EXPECT_EQ(fingerprint_matches(kBase, c.stored), c.matches) << c.stored;
}

// Stripping knows no base and works on the text alone, so it removes at most one variant per call,
// even where another is left at the end.
TEST(StripFingerprintVariant, RemovesOnlyAWellFormedLastVariant) {
  const std::string malformed = kBase + ":custom-240-2000";
  struct Case {
    std::string fingerprint;
    std::string stripped;
  };
  // With ":custom-1" last, nothing is removed: the search does not go back to the well-formed
  // variant before it.
  const std::vector<Case> cases = {
      {kBase, kBase},
      {kBase + ":text-only", kBase},
      {kBase + kDefaults, kBase},
      {malformed, malformed},
      // The last ":custom-" part alone is tested.
      {kBase + kDefaults + kDefaults, kBase + kDefaults},
      {malformed + kDefaults, malformed},
      {kBase + kDefaults + ":custom-1", kBase + kDefaults + ":custom-1"},
      // ":text-only" goes first and alone.
      {kBase + kDefaults + ":text-only", kBase + kDefaults},
      {":text-only", ""},
      {"text-only", "text-only"},
      {":custom-240-2000-120-30000-2000-600-14400000-1", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(strip_fingerprint_variant(c.fingerprint), c.stripped) << c.fingerprint;
}

// The expected side loses its own variant first, so a text-only expectation still accepts a stored
// generation with media. The result describes what the stored side holds.
TEST(ClassifyGenerationFingerprint, ComparesOnTheExpectedBase) {
  struct Case {
    std::string expected;
    std::string stored;
    FingerprintMatch match;
  };
  const std::vector<Case> cases = {
      {kBase, kBase + ":text-only", FingerprintMatch::kCompatibleTextOnly},
      {kBase, kBase, FingerprintMatch::kCompatibleWithMedia},
      {kBase, kBase + kDefaults, FingerprintMatch::kCompatibleWithMedia},
      {kBase + ":text-only", kBase, FingerprintMatch::kCompatibleWithMedia},
      {kBase + kDefaults, kBase + ":text-only", FingerprintMatch::kCompatibleTextOnly},
      {kBase, kBase + ":custom-1", FingerprintMatch::kIncompatible},
      {kBase, "other", FingerprintMatch::kIncompatible},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(classify_generation_fingerprint(c.expected, c.stored), c.match) << c.expected << " / " << c.stored;
  }
  // The numeric values are pinned too, so reordering the enumerators fails here even though the
  // names above still agree.
  EXPECT_EQ(static_cast<int>(FingerprintMatch::kCompatibleTextOnly), 0);
  EXPECT_EQ(static_cast<int>(FingerprintMatch::kCompatibleWithMedia), 1);
  EXPECT_EQ(static_cast<int>(FingerprintMatch::kIncompatible), 2);
}

TEST(FormatGenerationFingerprint, BaseTextOnlyAndCustomPolicies) {
  const ModelPins& pins = builtin_model_pins();
  const std::string identity = embedder_identity(pins);
  const std::string base = format_generation_fingerprint(identity);
  EXPECT_EQ(base, identity + ":byte64k-overlap512-title512-v1:" + media_model_identity(pins) +
                      ":image280-frame70-audio30s-overlap2-distributed240-scene120-v1");
  // Pins the whole length, so a built-in pin whose text grows or shrinks shows up here.
  EXPECT_EQ(base.size(), 407u);
  EXPECT_EQ(format_text_only_fingerprint(base), base + ":text-only");

  using media::MediaPolicy;
  struct Case {
    std::string name;
    MediaPolicy policy;
    std::string suffix;
  };
  // Each case starts from a default policy and changes one field, so the suffix shows that field's
  // effect alone.
  auto with = [](auto change) {
    MediaPolicy policy;
    change(policy);
    return policy;
  };
  // The frame budget case is used again below as cases[3], so a new case must go after it. The
  // tool deadline and scratch directory leave the fingerprint unchanged.
  const std::vector<Case> cases = {
      {"defaults", MediaPolicy{}, ""},
      {"tool deadline", with([](MediaPolicy& p) { p.tool_timeout = std::chrono::milliseconds(1); }), ""},
      {"scratch directory", with([](MediaPolicy& p) { p.scratch_dir = "/tmp/scratch"; }), ""},
      {"frame budget", with([](MediaPolicy& p) { p.frame_budget = 100; }),
       ":custom-100-2000-120-30000-2000-600-14400000-17179869184"},
      // Declared first in the policy, written last.
      {"byte budget", with([](MediaPolicy& p) { p.max_file_bytes = 1; }),
       ":custom-240-2000-120-30000-2000-600-14400000-1"},
      {"every value", with([](MediaPolicy& p) {
         // Designated initializers must follow declaration order, so each value is instead its
         // position in the suffix: max_file_bytes is 8 because it is written last.
         p = MediaPolicy{.scratch_dir = {}, .tool_timeout = {}, .max_file_bytes = 8, .frame_budget = 1,
                         .scene_frame_budget = 3, .audio_window_budget = 6, .max_media_duration_ms = 7,
                         .min_frame_interval_ms = 2, .audio_window_ms = 4, .audio_overlap_ms = 5};
       }),
       ":custom-1-2-3-4-5-6-7-8"},
  };
  for (const Case& c : cases) {
    const std::string run = format_media_run_fingerprint(base, c.policy);
    EXPECT_EQ(run, base + c.suffix) << c.name;
  }
  // A valid custom policy matches the base and strips back to it.
  const std::string custom = format_media_run_fingerprint(base, cases[3].policy);
  EXPECT_TRUE(fingerprint_matches(base, custom));
  EXPECT_EQ(strip_fingerprint_variant(custom), base);
}

}  // namespace
}  // namespace trovex
