/*
 * Checks the steps that turn PDF bytes into characters and numbers: glyph names and base encodings
 * to Unicode, CMap parsing and lookup, and number tokens from the lexer. The tests share no state;
 * each runs a table of cases or a small CMap written inline. Many expectations cover input with no
 * answer, which gives an empty string, a zero character or nullopt depending on the function.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <utility>

#include "trovex-core/docextract/pdf/cmap.h"
#include "trovex-core/docextract/pdf/glyph_names.h"
#include "trovex-core/docextract/pdf/lexer.h"

namespace trovex::pdf {
namespace {

TEST(GlyphNames, ListAndNamingRules) {
  // A suffix is dropped from the first dot on, so ".notdef" leaves nothing, and underscores join
  // components. "uni" needs whole groups of four hex digits and refuses surrogates; "u" stops at
  // 10FFFF.
  const std::pair<const char*, const char*> cases[] = {
      {"A", "A"},           {"eacute", "\u00e9"},      {"quoteright", "\u2019"}, {"Euro", "\u20ac"},
      {"fi", "\ufb01"},     {"uni0041", "A"},          {"uni00410042", "AB"},    {"uni004", ""},
      {"uniD800", ""},      {"u1F600", "\U0001F600"},  {"u10FFFF", "\U0010FFFF"}, {"u110000", ""},
      {"f_f_i", "ffi"},     {"a.sc", "a"},             {"T_h.liga", "Th"},       {".notdef", ""},
      {"nosuchglyph", ""},  {"uni0041.alt", "A"},      {"alpha", "\u03b1"},      {"germandbls", "\u00df"},
  };
  for (auto [name, text] : cases) EXPECT_EQ(glyph_name_to_utf8(name), text) << name;
}

TEST(GlyphNames, BaseEncodingsDifferWhereTheyShould) {
  EXPECT_EQ(base_encoding_unicode(BaseEncoding::kStandard, 0x27), U'\u2019');
  EXPECT_EQ(base_encoding_unicode(BaseEncoding::kWinAnsi, 0x27), U'\'');
  EXPECT_EQ(base_encoding_unicode(BaseEncoding::kWinAnsi, 0x80), U'\u20ac');
  EXPECT_EQ(base_encoding_unicode(BaseEncoding::kMacRoman, 0x8E), U'\u00e9');
  EXPECT_EQ(base_encoding_unicode(BaseEncoding::kStandard, 0xAE), U'\ufb01');
  // WinAnsi assigns no character to 0x81, and zero reports that.
  EXPECT_EQ(base_encoding_unicode(BaseEncoding::kWinAnsi, 0x81), U'\0');
}

TEST(CMapParsing, MixedCodeLengthsRangesAndCids) {
  CMap m = CMap::parse(
      "2 begincodespacerange <00> <80> <8140> <9FFC> endcodespacerange\n"
      "1 beginbfchar <41> <0061> endbfchar\n"
      "1 beginbfrange <8140> <8142> <3042> endbfrange\n"
      "1 begincidrange <8140> <817E> 633 endcidrange\n"
      "1 begincidchar <41> 34 endcidchar\n");
  // The codespace ranges decide the length: 0x41 lies in <00>-<80>, so the second byte is left
  // alone, while 0x81 only fits the start of a two-byte code.
  EXPECT_EQ(m.code_length("\x41\x81", 2), 1);
  EXPECT_EQ(m.code_length("\x81\x41", 2), 2);
  EXPECT_EQ(m.unicode(0x41), "a");
  // Third code of the range: 0x3042 + 2 = 0x3044.
  EXPECT_EQ(m.unicode(0x8142), "\u3044");
  // Inside the codespace but one past the bfrange, so it has no mapping.
  EXPECT_EQ(m.unicode(0x8143), std::nullopt);
  // 633 + (0x8141 - 0x8140) = 634.
  EXPECT_EQ(m.cid(0x8141), 634u);
  EXPECT_EQ(m.cid(0x41), 34u);
  // A range with a single-unit destination may run past the BMP edge.
  CMap wide = CMap::parse("1 beginbfrange <01> <02> <FFFF> endbfrange");
  // 0xFFFF + 1 must carry into a supplementary character, not wrap to zero.
  EXPECT_EQ(wide.unicode(2), "\U00010000");
}

// Numbers of a few digits take a shortcut; every spelling, short or not,
// must read as the nearest double, exactly as the full conversion gives it,
// or positions would shift by a rounding step.
TEST(ContentLexer, NumbersReadAsTheNearestDouble) {
  const std::pair<const char*, double> cases[] = {
      {"0.1", 0.1},
      {"-.5", -0.5},
      {"612", 612.0},
      {"007", 7.0},
      {"5.", 5.0},
      {"3.14159265358979", 3.14159265358979},
      {"123456789.1234567", 123456789.1234567},     // 16 digits
      {"9007199254740993", 9007199254740992.0},     // past 2^53: rounds to even
      {"12345678901234567890", 12345678901234567890.0},
      {".0000000000000001", 1e-16},                 // 16 digits
      {"0.0000000000000001", 1e-16},                // 17
      {"0.30000000000000004", 0.30000000000000004},
      {"1.2.3", 1.2},                               // malformed: as far as it goes
      {"--5", 5.0},
      {"+-3", -3.0},
      {"1e5", 1.0},                                 // no exponents in PDF
      {".", 0.0},
      {"-", 0.0},
  };
  for (auto [text, value] : cases) {
    Lexer lexer(text);
    Token token;
    ASSERT_TRUE(lexer.next(token)) << text;
    EXPECT_EQ(token.kind, TokenKind::kNumber) << text;
    EXPECT_EQ(token.number, value) << text;
  }
  // -0 equals 0 under ==, so the table above could not notice a lost sign; signbit can.
  Lexer zero("-0");
  Token token;
  ASSERT_TRUE(zero.next(token));
  EXPECT_TRUE(token.number == 0 && std::signbit(token.number));
}

}  // namespace
}  // namespace trovex::pdf
