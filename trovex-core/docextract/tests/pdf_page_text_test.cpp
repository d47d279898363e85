// How a page's glyphs become its text: replacement text of marked content,
// glyphs drawn twice, accents drawn apart, word gaps, slanted text.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "trovex-core/docextract/extract_document.h"
#include "trovex-core/docextract/tests/pdf_fixture.h"

namespace trovex {
namespace {

using testing::PdfBuilder;

constexpr const char* kSymbol = "<< /Type /Font /Subtype /Type1 /BaseFont /Symbol >>";

// One page whose content is `streams` in order, with Helvetica as /F1, the
// Symbol font as /F2 and `properties` as its named marked-content properties.
std::string one_page(const std::vector<std::string>& streams, const std::string& properties = "<< >>") {
  PdfBuilder b;
  int catalog = b.reserve(), pages = b.reserve();
  int helvetica = b.add(testing::kHelvetica);
  int symbol = b.add(kSymbol);
  std::string contents;
  for (const std::string& s : streams) contents += fmt::format("{} 0 R ", b.add(PdfBuilder::stream(s)));
  int page = b.add(fmt::format(
      "<< /Type /Page /Parent {} 0 R /MediaBox [0 0 612 792] /Resources << /Font << /F1 {} 0 R /F2 {} 0 R >> "
      "/Properties {} >> /Contents [{}] >>",
      pages, helvetica, symbol, properties, contents));
  b.set(catalog, fmt::format("<< /Type /Catalog /Pages {} 0 R >>", pages));
  b.set(pages, fmt::format("<< /Type /Pages /Kids [{} 0 R] /Count 1 >>", page));
  return b.build(catalog);
}

std::string page_text(const std::string& pdf) {
  auto passages = extract_document(ExtractionFormat::kPdf, pdf);
  EXPECT_TRUE(passages) << passages.error().to_string();
  if (!passages || passages->empty()) return "";
  return passages->front().text;
}

struct Case {
  const char* name;
  std::vector<std::string> streams;
  std::string expected;
};

void expect_cases(const std::vector<Case>& cases, const std::string& properties = "<< >>") {
  for (const Case& c : cases) EXPECT_EQ(page_text(one_page(c.streams, properties)), c.expected) << c.name;
}

TEST(PdfPageText, ActualTextReplacesTheGlyphsItSpans) {
  expect_cases(
      {
          {"ligature glyph", {"BT /F1 10 Tf 72 700 Td (so) Tj /Span <</ActualText (ft) /Lang (en)>> BDC (X) Tj EMC "
                              "(ware) Tj ET"},
           "software"},
          {"UTF-16 text over several glyphs", {"BT /F1 10 Tf 72 700 Td /Span <</ActualText <FEFF03B103B2>>> BDC "
                                               "(ab) Tj ( cd) Tj EMC ET"},
           "\u03b1\u03b2"},
          {"empty text drops the glyphs", {"BT /F1 10 Tf 72 700 Td (keep) Tj /Artifact <</ActualText ()>> BDC (junk) "
                                           "Tj EMC ET"},
           "keep"},
          {"the outer of nested texts wins", {"BT /F1 10 Tf 72 700 Td /Span <</ActualText (outer)>> BDC (a) Tj "
                                              "/Span <</ActualText (inner)>> BDC (b) Tj EMC (c) Tj EMC ( after) Tj ET"},
           "outer after"},
          {"marked content without text nests inside", {"BT /F1 10 Tf 72 700 Td /Span <</ActualText (fi)>> BDC "
                                                        "/P <</MCID 3>> BDC /X BMC (Y) Tj EMC EMC (Z) Tj EMC (n) Tj ET"},
           "fin"},
          {"a sequence that goes on in the next stream",
           {"BT /F1 10 Tf 72 700 Td /Span <</ActualText (ffi)>> BDC (X) Tj ET", "BT /F1 10 Tf 78 700 Td (Y) Tj EMC "
                                                                               "(ce) Tj ET"},
           "ffice"},
          {"named properties", {"BT /F1 10 Tf 72 700 Td (o) Tj /Span /Lig BDC (X) Tj EMC (ce) Tj ET"}, "office"},
          {"unbalanced ends are ignored", {"EMC BT /F1 10 Tf 72 700 Td (a) Tj EMC (b) Tj ET"}, "ab"},
      },
      "<< /Lig << /ActualText (ffi) >> >>");
}

TEST(PdfPageText, GlyphsDrawnAgainNearlyInPlaceAreTakenOnce) {
  expect_cases({
      {"shadow in the next text object",
       {"BT /F1 20 Tf 73.5 698.5 Td (ANNUAL) Tj ET BT /F1 20 Tf 72 700 Td (ANNUAL) Tj ET"}, "ANNUAL"},
      {"fake bold in one text object", {"BT /F1 10 Tf 72 700 Td (Bold) Tj -0.3 0 Td (Bold) Tj ( text) Tj ET"},
       "Bold text"},
      // Real repeats stand a glyph width apart, or in their own run.
      {"a word twice on a line", {"BT /F1 10 Tf 72 700 Td (aa aa) Tj ET"}, "aa aa"},
      {"letters in runs of their own", {"BT /F1 10 Tf 72 700 Td [(a)(l)(l)] TJ ET"}, "all"},
      {"equal values in a table",
       {"BT /F1 10 Tf 72 700 Td (10) Tj ET BT /F1 10 Tf 90 700 Td (10) Tj ET BT /F1 10 Tf 108 700 Td (10) Tj ET"},
       "10 10 10"},
      {"drawn again two text objects later",
       {"BT /F1 10 Tf 72 700 Td (x) Tj ET BT /F1 10 Tf 72 600 Td (y) Tj ET BT /F1 10 Tf 72.5 700 Td (x) Tj ET"},
       "xx\ny"},
      // A diagram label drawn again in place, text objects later.
      {"drawn again in place three text objects later",
       {"BT /F1 10 Tf 72 700 Td (f) Tj ET BT /F1 10 Tf 72 600 Td (y) Tj ET BT /F1 10 Tf 72 500 Td (z) Tj ET "
        "BT /F1 10 Tf 72.01 700 Td (f) Tj ET"},
       "f\ny\nz"},
      {"equal values beside each other in text objects far apart",
       {"BT /F1 10 Tf 72 700 Td (10) Tj ET BT /F1 10 Tf 72 600 Td (y) Tj ET BT /F1 10 Tf 72 500 Td (z) Tj ET "
        "BT /F1 10 Tf 84.5 700 Td (10) Tj ET"},
       "10 10\ny\nz"},
  });
}

TEST(PdfPageText, AccentsDrawnOverALetterJoinIt) {
  // Helvetica's c is 5 units wide at size 10, its acute (code 0302) 3.33.
  expect_cases({
      {"accent after the letter", {"BT /F1 10 Tf 72 700 Td (byc) Tj 12.4 0 Td (\\302) Tj ET"}, "by\u0107"},
      {"accent before the letter", {"BT /F1 10 Tf 72 700 Td (\\310) Tj -0.6 0 Td (a) Tj (r) Tj ET"}, "\u00e4r"},
      {"no precomposed form", {"BT /F1 10 Tf 72 700 Td (q) Tj 0.8 0 Td (\\310) Tj ET"}, "q\u0308"},
      {"an accent standing alone", {"BT /F1 10 Tf 72 700 Td (l) Tj 20 0 Td (\\302) Tj ET"}, "l \u00b4"},
  });
}

TEST(PdfPageText, WordGapsFollowTheLinesOwnSpacing) {
  expect_cases({
      {"letter-spaced heading with drawn spaces",
       {"BT /F1 10 Tf 72 700 Td [(A) -400 (N) -400 (N) -400 (U) -400 (A) -400 (L) -400 ( ) -400 (R) -400 (E) -400 "
        "(P)] TJ ET"},
       "ANNUAL REP"},
      {"letter spacing set as character spacing", {"BT /F1 10 Tf 72 700 Td 3 Tc (spaced out) Tj ET"}, "spaced out"},
      // Without drawn spaces equal gaps are word gaps: single letters, digits
      // or dot leaders set apart.
      {"letters set apart", {"BT /F1 10 Tf 72 700 Td [(x) -300 (y) -300 (z) -300 (w)] TJ ET"}, "x y z w"},
      {"digits set apart", {"BT /F1 10 Tf 72 700 Td (1) Tj 8 0 Td (2) Tj 8 0 Td (3) Tj 8 0 Td (4) Tj ET"},
       "1 2 3 4"},
      {"dot leaders", {"BT /F1 10 Tf 72 700 Td [(Macro) -333 (added.) -300 (.) -300 (.) -300 (.) -300 (.) -300 (9)] TJ "
                       "ET"},
       "Macro added. . . . . 9"},
      {"tight text still splits", {"BT /F1 10 Tf 72 700 Td [(tight) -120 (text) -120 (set)] TJ ET"},
       "tight text set"},
      {"small narrow glyphs", {"BT /F1 4 Tf 72 700 Td 60 Tz [(il) -200 (li)] TJ ET"}, "il li"},
      // Text drawn over a large label, on its baseline, starts before the
      // label's last letter: a word of its own.
      {"text drawn over a label", {"BT /F1 20 Tf 72 700 Td (Label) Tj ET BT /F1 8 Tf 80 698 Td (saves the) Tj ET"},
       "Label saves the"},
      // A page that draws its spaces: a line that draws none is one
      // letter-spaced word only when its letters stand equally and closely.
      {"letter-spaced word on a page that draws spaces",
       {"BT /F1 10 Tf 72 720 Td (a title) Tj ET",
        "BT /F1 10 Tf 72 700 Td [(F) -300 (U) -300 (S) -300 (E) -300 (R) -300 (\\() -300 (1) -300 (\\))] TJ ET"},
       "a title\nFUSER(1)"},
      {"single letters wide apart on a page that draws spaces",
       {"BT /F1 10 Tf 72 720 Td (a title) Tj ET", "BT /F1 10 Tf 72 700 Td [(l) -600 (h) -600 (W) -600 (n)] TJ ET"},
       "a title\nl h W n"},
      {"letters and words on a page that draws spaces",
       {"BT /F1 10 Tf 72 720 Td (a title) Tj ET",
        "BT /F1 10 Tf 72 700 Td [(l) -300 (h) -300 (W) -300 (n) -300 (S) (h) (1) -300 (s) (h)] TJ ET"},
       "a title\nl h W n Sh1 sh"},
  });
}

TEST(PdfPageText, AWordHyphenatedAtALineEndIsJoined) {
  expect_cases({
      {"hyphenated word", {"BT /F1 10 Tf 72 700 Td (the ser-) Tj 0 -12 Td (vices run) Tj ET"}, "the services run"},
      {"next line starts a name", {"BT /F1 10 Tf 72 700 Td (Jean-) Tj 0 -12 Td (Paul) Tj ET"}, "Jean-\nPaul"},
      {"a dash after a space", {"BT /F1 10 Tf 72 700 Td (one -) Tj 0 -12 Td (two) Tj ET"}, "one -\ntwo"},
      {"a number range", {"BT /F1 10 Tf 72 700 Td (pages 10-) Tj 0 -12 Td (12) Tj ET"}, "pages 10-\n12"},
  });
}

// Lines of Helvetica 10 from (x, y) down, `pitch` apart.
std::string lines_at(double x, double y, double pitch, const std::vector<std::string>& texts) {
  std::string out = fmt::format("BT /F1 10 Tf {} {} Td", x, y);
  for (std::size_t i = 0; i < texts.size(); ++i) out += fmt::format(" {}({}) Tj", i ? fmt::format("0 {} Td ", -pitch) : "", texts[i]);
  return out + " ET ";
}

TEST(PdfPageText, ColumnsReadOneAfterTheOther) {
  const std::vector<std::string> left = {"left column one is here", "left column two is here",
                                         "left column six is there", "left column ten is gone"};
  const std::vector<std::string> right = {"right column one is here", "right column two is here",
                                          "right column six is there", "right column ten is gone"};
  const std::vector<std::string> sidebar = {"a sidebar set in small", "apart from the running text",
                                             "in lines of its own", "at a pitch of its own"};
  auto joined = [](const std::vector<std::string>& a, const std::vector<std::string>& b) {
    std::string out;
    for (const auto& v : {a, b})
      for (const auto& t : v) out += (out.empty() ? "" : "\n") + t;
    return out;
  };
  expect_cases({
      {"two columns on one baseline grid", {lines_at(72, 700, 12, left) + lines_at(260, 700, 12, right)},
       joined(left, right)},
      {"a heading across both and a footer below",
       {lines_at(72, 730, 12, {"A heading that runs across both of the columns below it"}) + lines_at(72, 700, 12, left) +
        lines_at(260, 700, 12, right) + lines_at(72, 640, 12, {"and a footer line that runs across the whole page too"})},
       "A heading that runs across both of the columns below it\n" + joined(left, right) +
           "\nand a footer line that runs across the whole page too"},
      // Baselines of their own, lines of uneven length.
      {"a sidebar beside the text", {lines_at(72, 700, 14, left) + lines_at(260, 693, 14, sidebar)},
       joined(left, sidebar)},
  });
}

TEST(PdfPageText, TablesAndListsStayRows) {
  expect_cases({
      {"table of short cells",
       {lines_at(72, 700, 12, {"Name", "alpha", "beta", "gamma"}) + lines_at(200, 700, 12, {"Value", "1.5", "20", "300"}) +
        lines_at(328, 700, 12, {"Comment", "the first of all", "second", "third of them"})},
       "Name Value Comment\nalpha 1.5 the first of all\nbeta 20 second\ngamma 300 third of them"},
      {"terms and their descriptions",
       {lines_at(72, 700, 12, {"-a", "-b", "--long"}) +
        lines_at(130, 700, 12, {"show all the entries there are", "show them briefly, one a line",
                                "show everything that is known"})},
       "-a show all the entries there are\n-b show them briefly, one a line\n--long show everything that is known"},
  });
}

TEST(PdfPageText, ALoweredLetterStaysInItsWordBesideAColumnSetHigher) {
  // The right column's baseline stands 0.42 em above the left one's, so
  // both make one line; the E of the logo is lowered below the left one.
  expect_cases({
      {"logo lowered below the lower baseline",
       {"BT /F1 10 Tf 300 704.2 Td (other) Tj ET", "BT /F1 10 Tf 72 700 Td (LAT) Tj -2.1 Ts (E) Tj 0 Ts (X) Tj ET"},
       "LATEX other"},
      {"a line an em below stays a line",
       {"BT /F1 10 Tf 300 704.2 Td (other) Tj ET", "BT /F1 10 Tf 72 700 Td (upper) Tj ET",
        "BT /F1 10 Tf 72 694 Td (lower) Tj ET"},
       "upper other\nlower"},
  });
}

TEST(PdfPageText, SlantedTextIsLaidOutApartFromItsNeighbours) {
  // A label at 30 degrees beside a horizontal word reads as a line of its
  // own instead of letters spread over the horizontal lines it crosses.
  expect_cases({
      {"slanted label", {"BT /F1 10 Tf 72 700 Td (Axis) Tj ET BT /F1 10 Tf 0.866 0.5 -0.5 0.866 100 695 Tm "
                         "(labels) Tj ET"},
       "Axis\nlabels"},
      {"two labels at one angle", {"BT /F1 10 Tf 0.707 0.707 -0.707 0.707 100 600 Tm (first) Tj ET "
                                   "BT /F1 10 Tf 0.707 0.707 -0.707 0.707 160 600 Tm (second) Tj ET"},
       "first\nsecond"},
  });
}

TEST(PdfPageText, MirroredGlyphsReadInTheLineTheyStandIn) {
  // Helvetica's X and E are 6.67 units wide at size 10: the mirrored E
  // spans 77.83 to 84.5, below the baseline like the logo's.
  expect_cases({
      {"a logo with a mirrored letter",
       {"BT /F1 10 Tf 72 700 Td (X) Tj ET BT /F1 10 Tf -1 0 0 1 84.5 697.8 Tm (E) Tj ET "
        "BT /F1 10 Tf 83.5 700 Td (TEX) Tj ET BT /F1 10 Tf 72 680 Td (next line) Tj ET"},
       "XETEX\nnext line"},
      {"mirror writing", {"BT /F1 10 Tf 72 700 Td (a) Tj ET BT /F1 10 Tf -1 0 0 1 200 700 Tm [(la) (b) (el) -500 (6)] TJ ET "
                          "BT /F1 10 Tf 210 700 Td (after) Tj ET"},
       "a label 6 after"},
      {"text turned upside down", {"BT /F1 10 Tf 72 700 Td (upright) Tj ET BT /F1 10 Tf -1 0 0 -1 300 650 Tm "
                                   "(upside down) Tj ET"},
       "upright\nupside down"},
      {"text flipped upside down", {"BT /F1 10 Tf 1 0 0 -1 72 700 Tm (flipped) Tj ET"}, "flipped"},
  });
}

TEST(PdfPageText, TextOffThePageIsNotOnIt) {
  // Slides hide what they uncover later by moving it far off the page.
  expect_cases({
      {"text moved off the page", {"BT /F1 10 Tf 72 700 Td (shown) Tj ET q 1 0 0 1 2000 2000 cm BT /F1 10 Tf 72 680 Td "
                                   "(hidden) Tj ET Q BT /F1 10 Tf 72 660 Td (again) Tj ET"},
       "shown\nagain"},
      // A line that starts on the page keeps all its glyphs, however far
      // past the page's edge it runs.
      {"a line that runs far over the page's edge",
       {"BT /F1 10 Tf 72 700 Td (running over " + std::string(300, 'x') + ") Tj ET"},
       "running over " + std::string(300, 'x')},
  });
}

TEST(PdfPageText, StandardSymbolFontWidthsPlaceItsGlyphs) {
  // Omega is 7.68 units wide at size 10 in the Symbol font; a file that
  // gives no widths still places the next glyph right after it.
  expect_cases({{"no gap", {"BT /F2 10 Tf 72 700 Td (WW) Tj 15.36 0 Td (W) Tj ET"}, "\u03a9\u03a9\u03a9"}});
}

}  // namespace
}  // namespace trovex
