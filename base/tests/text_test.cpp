/*
 * Checks the text helpers on literal bytes: truncation, UTF-8 validation and repair, white space,
 * letter and number classes, lower-casing and file extensions. The tests share no state, so they
 * can run in any order. Non-ASCII input is mostly written as hex escapes of its UTF-8 bytes, and a
 * literal is split in two where the next letter would otherwise be read as one more hex digit.
 */
#include "base/text.h"

#include <gtest/gtest.h>

namespace trovex {
namespace {

TEST(Text, TruncateCharsCountsScalarValues) {
  EXPECT_EQ(truncate_chars("abc", 10), "abc");
  EXPECT_EQ(truncate_chars("abc", 0), "");
  EXPECT_EQ(truncate_chars("abc", 3), "abc");
  EXPECT_EQ(truncate_chars("abc", 2), "ab");
  // Three two-byte characters cut at 2 leave four bytes, so a limit that counted bytes would fail
  // here.
  EXPECT_EQ(truncate_chars("\xC3\xA9\xC3\xA9\xC3\xA9", 2), "\xC3\xA9\xC3\xA9");
  EXPECT_EQ(truncate_chars("a\xF0\x9F\x98\x80z", 2), "a\xF0\x9F\x98\x80");
  // A combining mark is a value of its own.
  EXPECT_EQ(truncate_chars("e\xCC\x81x", 1), "e");
}

TEST(Text, Utf8ValidationAndLossyConversion) {
  struct Case {
    std::string input;
    bool valid;
    std::string lossy;
  };
  // `lossy` holds one U+FFFD for each maximal invalid piece. ED A0 80 gives three, because A0 is
  // already out of range after ED and each byte then stands alone; F0 90 80 is a good start cut
  // short and gives one.
  const Case cases[] = {
      {"plain", true, "plain"},
      {"\xC3\xA9", true, "\xC3\xA9"},
      {"a\xFF" "b", false, "a\xEF\xBF\xBD" "b"},
      {"\xC3", false, "\xEF\xBF\xBD"},
      {"\xED\xA0\x80", false, "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // surrogate
      {"\xE2\x82" "x", false, "\xEF\xBF\xBD" "x"},                       // maximal subpart
      {"\xC0\x80", false, "\xEF\xBF\xBD\xEF\xBF\xBD"},                   // overlong
      {"\xF4\x90\x80\x80", false, "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"\xE0\x80" "a", false, "\xEF\xBF\xBD\xEF\xBF\xBD" "a"},  // E0 needs A0..BF next
      {"\xF0\x90\x80", false, "\xEF\xBF\xBD"},                       // cut at the end
      {"\xF0\x9F\x98\x80\x80", false, "\xF0\x9F\x98\x80\xEF\xBF\xBD"},  // stray continuation
      {"\xEF\xBF\xBF\xF4\x8F\xBF\xBF", true, "\xEF\xBF\xBF\xF4\x8F\xBF\xBF"},  // U+FFFF, U+10FFFF
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_valid_utf8(c.input), c.valid) << c.input;
    EXPECT_EQ(lossy_utf8(c.input), c.lossy) << c.input;
  }
}

TEST(Text, WhiteSpaceAndBlank) {
  EXPECT_TRUE(is_white_space(U'\u3000'));
  EXPECT_TRUE(is_white_space(U'\u0085'));
  EXPECT_FALSE(is_white_space(U'\u200B'));  // zero width space is not White_Space
  EXPECT_TRUE(is_blank(""));
  EXPECT_TRUE(is_blank(" \t\n\xE3\x80\x80"));
  EXPECT_FALSE(is_blank(" x "));
  // The ideographic space is three bytes long and must go as a whole, while the space between the
  // letters stays.
  EXPECT_EQ(trim_white_space("\xE3\x80\x80 a b\n"), "a b");
}

TEST(Text, AlphanumericAndLowerCase) {
  EXPECT_TRUE(is_alphabetic(U'\u00E4'));
  EXPECT_TRUE(is_alphabetic(U'\u4E2D'));
  EXPECT_FALSE(is_alphabetic(U'_'));
  EXPECT_TRUE(is_numeric(U'7'));
  EXPECT_TRUE(is_numeric(U'\u2167'));  // Roman numeral eight: a letter number
  EXPECT_TRUE(is_numeric(U'\u00BD'));  // vulgar fraction one half
  EXPECT_FALSE(is_numeric(U'x'));
  EXPECT_EQ(unicode_lower("Gespr\xC3\x84" "CH"), "gespr\xC3\xA4" "ch");
  // The full mapping: capital I with dot above becomes two characters.
  EXPECT_EQ(unicode_lower("\xC4\xB0"), "i\xCC\x87");
}

TEST(Text, FileExtension) {
  // In "..x" the last dot is not the first character, so an extension is found. The last case
  // keeps its capital, since only A to Z are lowered.
  const std::pair<const char*, const char*> cases[] = {
      {"a.TXT", "txt"}, {"a.b.Rs", "rs"}, {"report.", ""}, {".bashrc", ""},
      {"Makefile", ""}, {"..x", "x"},     {"x.\xC3\x89", "\xC3\x89"},
  };
  for (const auto& [name, ext] : cases) EXPECT_EQ(file_extension(name), ext) << name;
  EXPECT_TRUE(ascii_iequals("Node_Modules", "node_modules"));
  EXPECT_FALSE(ascii_iequals("\xC3\x89", "\xC3\xA9"));
}

}  // namespace
}  // namespace trovex
