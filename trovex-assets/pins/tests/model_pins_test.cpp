/*
 * Tests the form of the built-in pins, the exact identity strings and the lower-case hexadecimal
 * check, then compares fixture and program files with a test digest. The paths and that digest
 * come from macros set by the build.
 */
#include "trovex-assets/pins/model_pins.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "base/sha256.h"

namespace trovex {
namespace {

// A file that cannot be opened yields an empty string, not an error, so callers that need the
// contents must check for that.
std::string read_whole(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(ModelPins, BuiltInPinsHaveTheirForm) {
  const ModelPins& pins = builtin_model_pins();
  EXPECT_TRUE(is_lower_hex(pins.revision, kRevisionHexDigits)) << pins.revision;
  for (const FilePin* pin : {&pins.text_model, &pins.projector}) {
    EXPECT_TRUE(is_lower_hex(pin->sha256, kSha256HexDigits)) << pin->sha256;
    EXPECT_GT(pin->bytes, 0u);
  }
  EXPECT_EQ(pins.text_model.file_name, "embeddinggemma-2-Q8_0.gguf");
  EXPECT_EQ(pins.projector.file_name, "mmproj-embeddinggemma-2-Q8_0.gguf");
}

TEST(ModelPins, IdentitiesCarryTheRevision) {
  ModelPins pins = builtin_model_pins();
  // A revision of varied digits shows that the whole value is carried over unchanged and in order.
  pins.revision = "0123456789abcdef0123456789abcdef01234567";
  const std::string text = embedder_identity(pins);
  EXPECT_EQ(text,
            "google/embeddinggemma-2:0123456789abcdef0123456789abcdef01234567:q8_0:llama-b11461-no-logits-v1:"
            "mean:l2:query512:doc2048:windows-overlap128:prompts-v1");
  // The length holds for a 40-digit revision; a change to the fixed tail must update it together
  // with the text above.
  EXPECT_EQ(text.size(), 150u);
  const std::string media = media_model_identity(pins);
  EXPECT_EQ(media,
            "google/embeddinggemma-2:0123456789abcdef0123456789abcdef01234567:q8_0:llama-b11461-no-logits-v1:"
            "mtmd:mean:l2:rgb-catmullrom48-exif-largejpeg-scaled-v2:pcm16k30s-v1");
  EXPECT_EQ(media.size(), 163u);
}

TEST(ModelPins, LowerHexForm) {
  EXPECT_TRUE(is_lower_hex("09af", 4));
  EXPECT_FALSE(is_lower_hex("09AF", 4));  // upper case is not the pinned form
  EXPECT_FALSE(is_lower_hex("09ag", 4));
  // One digit short, then one too many: the length must match exactly.
  EXPECT_FALSE(is_lower_hex("09a", 4));
  EXPECT_FALSE(is_lower_hex("09abc", 4));
}

// The fixture files are what the generated test pins describe.
TEST(ModelPins, FixtureModelMatchesTestDigest) {
  const std::filesystem::path dir = TROVEX_FIXTURE_MODEL_DIR;
  EXPECT_EQ(sha256_hex(read_whole(dir / kTextModelFileName)), TROVEX_TEST_TEXT_MODEL_SHA256);
}

// The released program must never carry the fixture pins; the test build
// must (or the check above proves nothing).
TEST(ModelPins, OnlyTheTestBuildCarriesTheTestDigest) {
  const std::string released = read_whole(TROVEX_RELEASED_PROGRAM);
  const std::string test_build = read_whole(TROVEX_TEST_PINS_PROGRAM);
  // An unreadable program would read as empty, and the search for an absent digest below would
  // then pass without proving anything.
  ASSERT_FALSE(released.empty());
  ASSERT_FALSE(test_build.empty());
  EXPECT_EQ(released.find(TROVEX_TEST_TEXT_MODEL_SHA256), std::string::npos);
  // Shows that the digest is stored as findable text in a program that has it, which gives its
  // absence from the released one meaning.
  EXPECT_NE(test_build.find(TROVEX_TEST_TEXT_MODEL_SHA256), std::string::npos);
}

}  // namespace
}  // namespace trovex
