// Hostile page content: inputs that once crashed the page-text layer or
// multiplied its work. Each must come back quickly with text or an error.
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <qpdf/Pl_RunLength.hh>
#include <qpdf/Pl_String.hh>
#include <qpdf/QPDF.hh>

#include "trovex-core/docextract/extract_document.h"
#include "trovex-core/docextract/pdf/cmap.h"
#include "trovex-core/docextract/pdf/flate_filter.h"
#include "trovex-core/docextract/pdf/range_index.h"
#include "trovex-core/docextract/tests/lzw_fixture.h"
#include "trovex-core/docextract/tests/pdf_fixture.h"

namespace trovex {
namespace {

using testing::PdfBuilder;

std::string compressed(const std::string& data) { return PdfBuilder::stream(testing::deflate(data), "/Filter /FlateDecode"); }

std::string one_page(PdfBuilder& b, int catalog, int pages, const std::string& resources, const std::string& content,
                     const std::string& media_box = "[0 0 612 792]") {
  int cs = b.add(compressed(content));
  int pg = b.add(fmt::format("<< /Type /Page /Parent {} 0 R /MediaBox {} /Resources {} /Contents {} 0 R >>", pages,
                             media_box, resources, cs));
  b.set(catalog, fmt::format("<< /Type /Catalog /Pages {} 0 R >>", pages));
  b.set(pages, fmt::format("<< /Type /Pages /Kids [{} 0 R] /Count 1 >>", pg));
  return b.build(catalog);
}

std::string text_of(const std::string& pdf) {
  auto result = extract_document(ExtractionFormat::kPdf, pdf);
  if (!result) return "error: " + result.error().to_string();
  std::string out;
  for (const DocumentPassage& p : *result) out += p.text;
  return out;
}

// A page tree whose root holds `kids` (object references or inline text),
// the catalog first.
struct PageTree {
  PdfBuilder b;
  int catalog = b.reserve();
  int root = b.reserve();
  int page_number(int parent) {
    int cs = b.add(PdfBuilder::stream("BT /F1 12 Tf 72 700 Td (leaf) Tj ET"));
    return b.add(fmt::format("<< /Type /Page /Parent {} 0 R /MediaBox [0 0 612 792] /Resources << /Font << /F1 {} 0 R "
                             ">> >> /Contents {} 0 R >>",
                             parent, font, cs));
  }
  std::string build(const std::string& kids, std::size_t count) {
    b.set(catalog, fmt::format("<< /Type /Catalog /Pages {} 0 R >>", root));
    b.set(root, fmt::format("<< /Type /Pages /Kids [{}] /Count {} >>", kids, count));
    return b.build(catalog);
  }
  int font = b.add(testing::kHelvetica);
};

// One page below a chain of `levels` /Pages nodes, the root included.
std::string page_chain(std::size_t levels) {
  PageTree t;
  int parent = t.root;
  std::vector<int> chain;
  for (std::size_t i = 1; i < levels; ++i) chain.push_back(t.b.reserve());
  for (int node : chain) parent = node;
  const int leaf = t.page_number(parent);
  for (std::size_t i = 0; i < chain.size(); ++i) {
    const int below = i + 1 < chain.size() ? chain[i + 1] : leaf;
    t.b.set(chain[i], fmt::format("<< /Type /Pages /Parent {} 0 R /Kids [{} 0 R] /Count 1 >>",
                                  i == 0 ? t.root : chain[i - 1], below));
  }
  return t.build(fmt::format("{} 0 R", chain.empty() ? leaf : chain[0]), 1);
}

// `width` inner nodes below the root, each naming the next one twice, over
// an empty one: the tree as written holds 2^width nodes and no page.
std::string doubling_tree(std::size_t width) {
  PageTree t;
  int below = t.b.add("<< /Type /Pages /Kids [] /Count 0 >>");
  for (std::size_t i = 0; i < width; ++i)
    below = t.b.add(fmt::format("<< /Type /Pages /Kids [{0} 0 R {0} 0 R] /Count 2 >>", below));
  return t.build(fmt::format("{} 0 R", below), 1);
}

std::string wide_tree(std::size_t empty_nodes, std::size_t declared) {
  PageTree t;
  std::string kids = fmt::format("{} 0 R ", t.page_number(t.root));
  for (std::size_t i = 0; i < empty_nodes; ++i)
    kids += fmt::format("{} 0 R ", t.b.add(fmt::format("<< /Type /Pages /Parent {} 0 R /Kids [] /Count 0 >>", t.root)));
  return t.build(kids, declared);
}

TEST(PdfHostileContent, PageTreeIsWalkedWithinDepthAndNodeBoundsBeforeThePagesAreRead) {
  const std::string over_limit = "invalid, encrypted, or over-limit PDF: ";
  struct Case {
    std::string name;
    std::string pdf;
    std::string outcome;  // the text of the one page, or the error
  } cases[] = {
      {"64 levels", page_chain(64), "leaf"},
      {"65 levels", page_chain(65), over_limit + "page tree is deeper than 64 levels"},
      // Deep enough to exhaust the stack of a recursive walk.
      {"30000 levels", page_chain(30'000), over_limit + "page tree is deeper than 64 levels"},
      {"nodes at the bound", wide_tree(8'190, 1), "leaf"},
      {"one node more", wide_tree(8'191, 1), over_limit + "page tree has over 8192 nodes"},
      {"shared subtrees", doubling_tree(40), over_limit + "page tree has over 8192 nodes"},
      // The declared count refuses before any page is looked at.
      {"declared 1001 pages", wide_tree(0, 1001), "error: PDF exceeds 1000 pages"},
      {"declared 1000 pages", wide_tree(0, 1000), "leaf"},
  };
  for (const Case& c : cases) {
    const std::string text = text_of(c.pdf);
    EXPECT_EQ(text, c.outcome.starts_with("invalid") ? "error: " + c.outcome : c.outcome) << c.name;
  }
}

// One page whose /Parent starts a chain of `chain` nodes outside the tree;
// the `resources_at`-th ancestor holds the page's font, whose encoding reads
// the byte 'h' as 'A'.
std::string parent_chain(std::size_t chain, std::size_t resources_at) {
  PdfBuilder b;
  const int catalog = b.reserve();
  const int root = b.reserve();
  const int font = b.add("<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica /Encoding << /Differences [104 /A] >> >>");
  const int content = b.add(PdfBuilder::stream("BT /F1 12 Tf 72 700 Td (hello) Tj ET"));
  std::vector<int> ancestors;
  for (std::size_t i = 0; i < chain; ++i) ancestors.push_back(b.reserve());
  for (std::size_t i = 0; i < chain; ++i)
    b.set(ancestors[i], fmt::format("<< /Type /Pages {} {} >>",
                                    i + 1 < chain ? fmt::format("/Parent {} 0 R", ancestors[i + 1]) : "",
                                    i + 1 == resources_at ? fmt::format("/Resources << /Font << /F1 {} 0 R >> >>", font) : ""));
  const int page = b.add(fmt::format("<< /Type /Page /Parent {} 0 R /MediaBox [0 0 612 792] /Contents {} 0 R >>",
                                     ancestors.front(), content));
  b.set(root, fmt::format("<< /Type /Pages /Kids [{} 0 R] /Count 1 >>", page));
  b.set(catalog, fmt::format("<< /Type /Catalog /Pages {} 0 R >>", root));
  return b.build(catalog);
}

TEST(PdfHostileContent, InheritedResourcesAreLookedUpNoFurtherThanATreeCanBeDeep) {
  // A long /Parent chain outside the tree once cost every page a walk to its
  // end (tens of seconds for a thousand pages); inherited attributes come
  // from at most as many ancestors as the tree may have levels.
  EXPECT_EQ(text_of(parent_chain(1, 1)), "Aello");
  EXPECT_EQ(text_of(parent_chain(100, 64)), "Aello");
  EXPECT_EQ(text_of(parent_chain(100, 65)), "hello");
  EXPECT_EQ(text_of(parent_chain(30'000, 30'000)), "hello");
}

TEST(PdfHostileContent, DeeplyNestedArraysAreSkippedNotRecursed) {
  // A million open arrays once built a million-deep operand that overflowed
  // the stack when it was destroyed.
  const std::string deep = std::string(1'000'000, '[') + std::string(1'000'000, ']');
  EXPECT_EQ(text_of(testing::make_pdf({testing::deflate(deep + " BT /F1 12 Tf 72 700 Td (after) Tj ET")},
                                      testing::kHelvetica, "/Filter /FlateDecode")),
            "after");
  // Nesting within the limit still reads, and booleans inside arrays do not
  // drop them.
  EXPECT_EQ(text_of(testing::make_pdf({"BT /F1 12 Tf 72 700 Td [[true] (a) 0 (b)] TJ ET"})), "ab");
}

TEST(PdfHostileContent, InlineFontIsLoadedOncePerStream) {
  // A font written inline with a large ToUnicode CMap, selected over and
  // over: each selection used to decode and parse the CMap again.
  PdfBuilder b;
  int catalog = b.reserve(), pages = b.reserve();
  std::string cmap = "1 begincodespacerange <00> <FF> endcodespacerange\n1 beginbfchar <41> <0058> endbfchar\n";
  while (cmap.size() < 1'000'000) cmap += "1 beginbfchar <42> <0042> endbfchar\n";
  int tu = b.add(compressed(cmap));
  std::string content;
  for (int i = 0; i < 50'000; ++i) content += "/F1 12 Tf ";
  content += "BT 72 700 Td (A) Tj ET";
  const std::string resources =
      fmt::format("<< /Font << /F1 << /Type /Font /Subtype /Type1 /BaseFont /Helvetica /ToUnicode {} 0 R >> >> >>", tu);
  EXPECT_EQ(text_of(one_page(b, catalog, pages, resources, content)), "X");
}

TEST(PdfHostileContent, InlineFontReloadedThroughFormsIsChargedToThePage) {
  // A form that selects an inline font, run a hundred thousand times: the
  // CMap it decodes each time counts as page content.
  PdfBuilder b;
  int catalog = b.reserve(), pages = b.reserve();
  std::string cmap = "1 begincodespacerange <00> <FF> endcodespacerange\n";
  cmap.resize(4'000'000, ' ');
  int tu = b.add(compressed(cmap));
  int form = b.add(PdfBuilder::stream(
      "/F1 12 Tf", fmt::format("/Type /XObject /Subtype /Form /BBox [0 0 1 1] /Resources << /Font << /F1 << /Type /Font "
                               "/Subtype /Type1 /BaseFont /Helvetica /ToUnicode {} 0 R >> >> >>", tu)));
  std::string content;
  for (int i = 0; i < 100'000; ++i) content += "/X Do ";
  const std::string pdf = one_page(b, catalog, pages, fmt::format("<< /XObject << /X {} 0 R >> >>", form), content);
  EXPECT_EQ(text_of(pdf), "error: PDF text extraction failed on page 1: page content exceeds 33554432 bytes");
}

TEST(PdfHostileContent, ReplacementTextNamedInTheResourcesIsChargedToThePage) {
  // Sixty thousand bytes of /ActualText named by marked content that spans
  // no glyph, again and again: each use read the whole text anew.
  PdfBuilder b;
  int catalog = b.reserve(), pages = b.reserve();
  const std::string resources = "<< /Font << /F1 << /Type /Font /Subtype /Type1 /BaseFont /Helvetica >> >> "
                                "/Properties << /P << /ActualText (" + std::string(60'000, 'a') + ") >> >> >>";
  auto page_using = [&](int uses) {
    std::string content = "BT /F1 12 Tf 72 700 Td /Span /P BDC (x) Tj EMC ";
    for (int i = 1; i < uses; ++i) content += "/Span /P BDC EMC ";
    PdfBuilder copy = b;
    return text_of(one_page(copy, catalog, pages, resources, content + "ET"));
  };
  EXPECT_EQ(page_using(500), std::string(60'000, 'a'));
  EXPECT_EQ(page_using(600), "error: PDF text extraction failed on page 1: page content exceeds 33554432 bytes");
}

TEST(PdfHostileContent, ManyCMapRangesStayFastAndFirstDeclaredWins) {
  PdfBuilder b;
  int catalog = b.reserve(), pages = b.reserve();
  std::string cmap = "1 begincodespacerange <0000> <FFFF> endcodespacerange\n";
  for (int i = 0; i < 60'000; ++i) cmap += fmt::format("1 beginbfrange <{:04X}> <{:04X}> <0078> endbfrange\n", 0x1000 + i, 0x1000 + i);
  cmap += "1 beginbfrange <0000> <0FFF> <0040> endbfrange\n1 beginbfrange <0001> <0001> <007A> endbfrange\n";
  int tu = b.add(compressed(cmap));
  int font = b.add(fmt::format("<< /Type /Font /Subtype /Type0 /BaseFont /X /Encoding /Identity-H /ToUnicode {} 0 R "
                               "/DescendantFonts [<< /Type /Font /Subtype /CIDFontType2 /BaseFont /X /DW 0 >>] >>", tu));
  std::string hex;
  for (int i = 0; i < 200'000; ++i) hex += "FFFF";
  const std::string content = "BT /F1 12 Tf 72 700 Td <" + hex + "> Tj <00011000> Tj ET";
  EXPECT_EQ(text_of(one_page(b, catalog, pages, fmt::format("<< /Font << /F1 {} 0 R >> >>", font), content)), "Ax");
}

TEST(PdfHostileContent, DamagedTrueTypeProgramsGiveWhatTheyHoldSoundlyAndKeepThePage) {
  // A composite font with no ToUnicode, whose text only its embedded
  // program's 'cmap' table gives; glyph 0x42 is "A" where the table holds.
  using namespace testing::truetype;
  auto patch32 = [](std::string data, std::size_t at, std::uint32_t v) {
    std::string field;
    put32(field, v);
    return data.replace(at, 4, field);
  };
  auto patch16 = [](std::string data, std::size_t at, std::uint32_t v) {
    std::string field;
    put16(field, v);
    return data.replace(at, 2, field);
  };
  const std::string letter = cmap({{{3, 1}, format4({{0x41, 0x41, 1, {}}})}});
  const std::string listed = cmap({{{3, 1}, format4({{0x41, 0x41, 0, {0x42}}})}});
  // Where the directory, the 'cmap' table and its one subtable start.
  constexpr std::size_t kCmapLength = 12 + 12, kCmap = 44, kSubtable = kCmap + 12;
  std::vector<Segment> overlapping(30'000, Segment{0, 0xFFFE, 1, {}});
  std::string over_cap = program(letter, 2'100'000);
  struct Case {
    const char* name;
    std::string program;
    std::string shown = "0042";
    std::string descendant_extra = "";
    std::string expected = "";
  };
  const Case cases[] = {
      {"sound", program(letter, 100), "0042", "", "A"},
      {"directory cut short", program(letter, 100).substr(0, 20)},
      {"table past the program", patch32(program(letter, 100), kCmapLength, 0xFFFFFFF0)},
      {"subtable past the table", patch32(program(letter, 100), kCmap + 8, 0x7FFFFFFF)},
      {"segments past the table", patch16(program(letter, 100), kSubtable + 6, 0xFFFE)},
      {"glyph list past the table", patch16(program(listed, 100), kSubtable + 16 + 6 * 2, 0xFFF0)},
      {"glyph past the program", program(cmap({{{3, 10}, format12({{0x41, 0x41, 5000}})}}), 100), "1388"},
      {"not TrueType", patch32(program(letter, 100), 0, 0x4F54544F)},
      {"segments over all codes, many times", program(cmap({{{3, 1}, format4(overlapping)}}), 100), "0042", "", "A"},
      {"group count of 2^32-1", program(cmap({{{3, 10}, format12({{0x41, 0x41, 0x42}}, 0xFFFFFFFF)}}), 100), "0042",
       "", "A"},
      {"group over every character", program(cmap({{{3, 10}, format12({{0, 0xFFFFFFFF, 1}})}}), 100), "0042", "",
       "A"},
      {"glyph map shorter than the CID", program(letter, 100), "0042", "/CIDToGIDMap 3 0 R"},
      {"program over the stream cap", over_cap},
  };
  for (const Case& c : cases) {
    testing::CompositeTrueTypePage page{c.program, c.shown, c.descendant_extra};
    // The glyph map names a glyph for CID 0 alone.
    EXPECT_EQ(text_of(page.build({PdfBuilder::stream(std::string("\x00\x42", 2))})), c.expected) << c.name;
  }
}

TEST(PdfHostileContent, DamagedCffProgramsGiveWhatTheyHoldSoundlyAndKeepThePage) {
  // Codes 12, 13 and 65 show "fi", "gamma" and "B" where the program is
  // read; a program that cannot be read leaves the codes to the standard
  // encoding, which shows only "A".
  using namespace testing::cff;
  using testing::truetype::put16;
  auto with = [](auto change) {
    Program p;
    change(p);
    return p.build();
  };
  auto patched = [](std::string data, std::size_t at, char byte) { return data.replace(at, 1, 1, byte); };
  constexpr std::size_t kTopDictOffsetSize = 15;
  const std::string sound = Program().build();
  // Every glyph of 65,535 named by one charset range; the Encoding's 255
  // ranges of 256 codes each name glyphs 1-256, the rest codes past 255.
  std::string many_ranges = "\x01\xff" + std::string("\x00\xff", 2);
  for (int i = 1; i < 255; ++i) many_ranges += "\xff\xff";
  std::string one_range(1, '\x02');
  put16(one_range, 1);
  put16(one_range, 65'533);
  const std::string name_127 = "uni" + [] { std::string s; for (int i = 0; i < 31; ++i) s += "0041"; return s; }();
  struct Case {
    const char* name;
    std::string program;
    std::string expected = "A";
  };
  const Case cases[] = {
      {"sound", sound, "fi\u03b3B"},
      {"header cut short", sound.substr(0, 3)},
      {"major version 2", patched(sound, 0, '\x02')},
      {"name index cut short", sound.substr(0, 10)},
      {"offset size 0", patched(sound, kTopDictOffsetSize, '\x00')},
      {"offset size 5", patched(sound, kTopDictOffsetSize, '\x05')},
      {"glyph offsets cut short", sound.substr(0, sound.size() - 6)},
      {"glyph data cut short", sound.substr(0, sound.size() - 2), "fi\u03b3B"},  // the glyphs are not drawn
      {"string offsets out of order", with([](Program& p) { p.string_index = std::string("\x00\x02\x01\x01\x06\x03gammax", 12); })},
      {"string data past the program",
       with([](Program& p) { p.string_index = std::string("\x00\x01\x04\x00\x00\x00\x01\x7f\xff\xff\xffgamma", 16); })},
      {"65,535 glyphs in a short program", with([](Program& p) { p.char_strings = std::string("\xff\xff\x02\x00\x01", 5); })},
      {"string id past the strings", with([](Program& p) { p.charset_data = charset({kFi, 5000, kB}); }), "fi B"},
      {"encoding range past the glyphs", with([](Program& p) { p.encoding_data = "\x01\x01\x0c\xc8"; }), "fi\u03b3A"},
      {"offset past the program", with([](Program& p) { p.dict_extra = integer(1'000'000) + "\x10"; })},
      {"negative offset", with([](Program& p) { p.dict_extra = integer(-1) + "\x11"; })},
      {"operand cut short", with([](Program& p) { p.dict_extra = std::string("\x1d\x00", 2); })},
      {"real operand", with([](Program& p) { p.dict_extra = "\x1e\x12\x3f\x0c\x02"; }), "fi\u03b3B"},
      {"real without its end", with([](Program& p) { p.dict_extra = "\x1e\x12\x34"; })},
      {"reserved operator", with([](Program& p) { p.dict_extra = "\x8b\x16"; })},
      {"escape at the end", with([](Program& p) { p.dict_extra = "\x0c"; })},
      {"48 operands", with([](Program& p) { p.dict_extra = std::string(48, '\x8b') + "\x0c\x07"; }), "fi\u03b3B"},
      {"49 operands", with([](Program& p) { p.dict_extra = std::string(49, '\x8b') + "\x0c\x07"; })},
      {"charset format 3", with([](Program& p) { p.charset_data = "\x03"; })},
      {"encoding format 2", with([](Program& p) { p.encoding_data = "\x02"; })},
      {"supplements past the program", with([](Program& p) { p.encoding_data = "\x80\x00\xff"; })},
      {"OpenType table past the program", open_type(sound, 0xFFFFFF00)},
      {"glyph name of 127 bytes", with([&](Program& p) { p.strings = {name_127}; }),
       "fi" + std::string(31, 'A') + "B"},
      {"glyph name of 131 bytes", with([&](Program& p) { p.strings = {name_127 + "0041"}; }), "fi B"},
      {"many ranges over 65,535 glyphs", with([&](Program& p) {
         p.glyphs = 65'535;
         p.charset_data = one_range;
         p.encoding_data = many_ranges;
       }), ",-a"},
  };
  for (const Case& c : cases) {
    const std::string file_subtype = c.program.starts_with("OTTO") ? "/OpenType" : "/Type1C";
    EXPECT_EQ(text_of(testing::cff::font_page(c.program, "\\014\\015A", "", file_subtype)), c.expected) << c.name;
  }
}

TEST(PdfHostileContent, FontProgramsReadForTheirGlyphsAreChargedToThePage) {
  // Fonts of one three-megabyte program, each reading it for its text.
  using namespace testing::truetype;
  const std::string program = testing::truetype::program(cmap({{{3, 1}, format4({{0x41, 0x41, 1, {}}})}}), 1'500'000);
  auto page_using = [&](int fonts) {
    PdfBuilder b;
    int catalog = b.reserve(), pages = b.reserve();
    int file = b.add(compressed(program));
    std::string resources = "<< /Font << ", content = "BT 72 700 Td ";
    for (int i = 0; i < fonts; ++i) {
      resources += fmt::format(
          "/F{} << /Type /Font /Subtype /Type0 /BaseFont /S /Encoding /Identity-H /DescendantFonts [<< /Type /Font "
          "/Subtype /CIDFontType2 /BaseFont /S /FontDescriptor << /FontFile2 {} 0 R >> >>] >> ", i, file);
      content += fmt::format("/F{} 12 Tf <0042> Tj ", i);
    }
    return text_of(one_page(b, catalog, pages, resources + ">> >>", content + "ET"));
  };
  EXPECT_EQ(page_using(11), "AAAAAAAAAAA");
  EXPECT_EQ(page_using(12), "error: PDF text extraction failed on page 1: page content exceeds 33554432 bytes");
}

TEST(PdfHostileContent, ALongType1ProgramSharedByManyFontsIsReadOnlyUpToItsEncoding) {
  // Ten thousand fonts share one Type 1 program whose clear-text part, and
  // its encoding, comes first in thirty megabytes of raw data. Each font's
  // load once copied all of that raw data to read a few hundred bytes.
  const std::string clear =
      "%!PS-AdobeFont-1.0: Test 001\n/Encoding 256 array\n0 1 255 {1 index exch /.notdef put} for\n"
      "dup 65 /Z put\nreadonly def\ncurrentfile eexec\n";
  constexpr int kFonts = 10'000;
  PdfBuilder b;
  int catalog = b.reserve(), pages = b.reserve();
  int file = b.add(PdfBuilder::stream(testing::deflate(clear) + std::string(30'000'000, '\0'), "/Filter /FlateDecode"));
  int descriptor = b.add(fmt::format("<< /Type /FontDescriptor /FontName /T /Flags 4 /FontFile {} 0 R >>", file));
  std::string resources = "<< /Font << ", content = "BT 72 700 Td ";
  for (int i = 0; i < kFonts; ++i) {
    resources += fmt::format("/F{} {} 0 R ", i, b.add(fmt::format("<< /Type /Font /Subtype /Type1 /BaseFont /T "
                                                                  "/FontDescriptor {} 0 R /FirstChar 65 /LastChar 65 "
                                                                  "/Widths [500] >>", descriptor)));
    content += fmt::format("/F{} 0.1 Tf (A) Tj ", i);
  }
  EXPECT_EQ(text_of(one_page(b, catalog, pages, resources + ">> >>", content + "ET")), std::string(kFonts, 'Z'));
}

TEST(PdfHostileContent, TrueTypeCmapOfManySubtablesOfEmptySegmentsIsReadInBoundedWork) {
  // A 'cmap' table of 65,535 records: the first names a sound subtable
  // (glyph 0x42 is "A"), the others as many subtables eight bytes apart,
  // each of 32,767 segments that hold no code, all over the same bytes.
  // Each read of it once walked every record's list of subtables read and
  // every segment: seconds per font, and a hundred fonts share it here.
  using namespace testing::truetype;
  constexpr std::uint32_t kRecords = 65'535;
  const std::string sound = format4({{0x41, 0x41, 1, {}}});
  const std::uint32_t sound_at = 4 + 8 * kRecords, empty_at = sound_at + static_cast<std::uint32_t>(sound.size());
  std::string table;
  put16(table, 0);
  put16(table, kRecords);
  for (std::uint32_t i = 0; i < kRecords; ++i) {
    put16(table, 3);
    put16(table, 1);
    put32(table, i == 0 ? sound_at : empty_at + 8 * i);
  }
  table += sound;
  // Format 4 at every eighth byte, claiming 0x7FFF segments whose first
  // ends at 0xFFFE and starts at 0xFFFE (its one code); all later ones end
  // below it.
  for (std::uint32_t k = 0; k < kRecords + 0x10000 / 4; ++k) {
    put16(table, 4);
    put16(table, 0);
    put16(table, 0);
    put16(table, 0xFFFE);
  }
  const std::string file = compressed(program(table, 100));
  constexpr int kPages = 5, kFontsPerPage = 20;
  PdfBuilder b;
  int catalog = b.reserve(), pages = b.reserve();
  int file_obj = b.add(file);
  std::string kids;
  for (int p = 0; p < kPages; ++p) {
    std::string resources = "<< /Font << ", content = "BT 72 700 Td ";
    for (int f = 0; f < kFontsPerPage; ++f) {
      const int font = b.add(fmt::format(
          "<< /Type /Font /Subtype /Type0 /BaseFont /S /Encoding /Identity-H /DescendantFonts [<< /Type /Font "
          "/Subtype /CIDFontType2 /BaseFont /S /FontDescriptor << /FontFile2 {} 0 R >> >>] >>", file_obj));
      resources += fmt::format("/F{} {} 0 R ", f, font);
      content += fmt::format("/F{} 12 Tf <0042> Tj ", f);
    }
    const int cs = b.add(PdfBuilder::stream(content + "ET"));
    kids += fmt::format("{} 0 R ", b.add(fmt::format("<< /Type /Page /Parent {} 0 R /MediaBox [0 0 612 792] "
                                                     "/Resources {}>> >> /Contents {} 0 R >>", pages, resources, cs)));
  }
  b.set(catalog, fmt::format("<< /Type /Catalog /Pages {} 0 R >>", pages));
  b.set(pages, fmt::format("<< /Type /Pages /Kids [{}] /Count {} >>", kids, kPages));
  auto result = extract_document(ExtractionFormat::kPdf, b.build(catalog));
  ASSERT_TRUE(result.has_value()) << result.error().to_string();
  ASSERT_EQ(result->size(), static_cast<std::size_t>(kPages));
  for (const DocumentPassage& page : *result) EXPECT_EQ(page.text, std::string(kFontsPerPage, 'A'));
}

TEST(PdfHostileContent, ColumnSearchStaysLinearOnLinesSharingGapsAndLinesCutIntoManyPieces) {
  // A form drawn again and again with its own offset; each once made the
  // search for columns quadratic: a quarter of a million lines sharing one
  // gap too narrow for columns, each line tried again as a run's start; and
  // a few lines of a hundred thousand glyphs apart, whose gaps were
  // compared pair by pair.
  struct Case {
    const char* name;
    std::string form;
    int draws;
    double step;
    std::string line;  // the text of each line drawn
    int lines_per_form;
  };
  std::string lines_form = "BT /F1 1 Tf 0 0 Td ", wide_form = "BT /F1 1 Tf 0 0 Td [";
  for (int i = 0; i < 1'000; ++i) lines_form += "0 -1 Td [(a) -2400 (b)] TJ\n";
  for (int i = 0; i < 150'000; ++i) wide_form += i % 1'000 == 999 ? "(a) -2000] TJ [" : "(a) -2000 ";
  std::string wide_line = "a";
  for (int i = 1; i < 150'000; ++i) wide_line += " a";
  const Case cases[] = {
      {"many lines sharing a gap", lines_form + "ET", 250, -1'000, "a b", 1'000},
      {"lines of many pieces", wide_form + "] TJ ET", 4, -2, wide_line, 1},
  };
  for (const Case& c : cases) {
    PdfBuilder b;
    int catalog = b.reserve(), pages = b.reserve();
    int form = b.add(PdfBuilder::stream(testing::deflate(c.form),
                                        "/Filter /FlateDecode /Type /XObject /Subtype /Form /BBox [0 0 1 1] /Resources "
                                        "<< /Font << /F1 << /Type /Font /Subtype /Type1 /BaseFont /Helvetica >> >> >>"));
    std::string content;
    for (int i = 0; i < c.draws; ++i) content += fmt::format("q 1 0 0 1 0 {} cm /X Do Q\n", c.step * i);
    std::string expected;
    for (int i = 0; i < c.draws * c.lines_per_form; ++i) expected += (i ? "\n" : "") + c.line;
    // A page large enough to show every line.
    const std::string text = text_of(one_page(b, catalog, pages, fmt::format("<< /XObject << /X {} 0 R >> >>", form),
                                              content, "[0 -300000 400000 10]"));
    EXPECT_EQ(text.size(), expected.size()) << c.name;
    EXPECT_TRUE(text == expected) << c.name << ": " << text.substr(0, 200);
  }
}

TEST(PdfHostileContent, AHeapOfAccentsOverOneLetterStaysLinear) {
  // Helvetica's acute (code 0302) drawn 800,000 times in one place over an
  // a, by a character spacing that takes its advance back: each joined to
  // the letter once normalised all the marks joined before it.
  const std::string content =
      "BT /F1 10 Tf 72 700 Td (a) Tj 0 0 Td -5 Tc (" + std::string(800'000, '\302') + ") Tj ET";
  PdfBuilder b;
  int catalog = b.reserve(), pages = b.reserve();
  const std::string text =
      text_of(one_page(b, catalog, pages, "<< /Font << /F1 << /Type /Font /Subtype /Type1 /BaseFont /Helvetica >> >> >>",
                       content));
  // The letter takes a few; the rest stand as accents of their own.
  EXPECT_TRUE(text.starts_with("\u00e1\u0301")) << text.substr(0, 40);
  EXPECT_TRUE(text.ends_with("\u00b4\u00b4")) << text.substr(text.size() - 40);
  EXPECT_EQ(text.size(), 800'000u * 2) << text.substr(0, 40);
}

std::string run_length(const std::string& data) {
  std::string out;
  Pl_String sink("sink", nullptr, out);
  Pl_RunLength encode("encode", &sink, Pl_RunLength::a_encode);
  encode.write(reinterpret_cast<const unsigned char*>(data.data()), data.size());
  encode.finish();
  return out;
}

// Decodes through the reader's filters into a sink with no cap of its own,
// as the reader does with object and cross-reference streams while loading.
bool decodes_whole(const std::string& filter, const std::string& encoded, std::string& out) {
  pdf::install_pdf_reader_filters();
  QPDF qpdf;
  qpdf.emptyPDF();
  QPDFObjectHandle stream = QPDFObjectHandle::newStream(&qpdf, encoded);
  stream.getDict().replaceKey("/Filter", QPDFObjectHandle::newName(filter));
  Pl_String sink("sink", nullptr, out);
  try {
    return stream.pipeStreamData(&sink, 0, qpdf_dl_generalized, false, false);
  } catch (const std::exception&) {
    return false;
  }
}

TEST(PdfFilters, EveryExpandingFilterIsCappedAtItsBoundary) {
  const std::string at_limit(kPdfStreamLimit, 'a');
  for (const char* filter : {"/LZWDecode", "/RunLengthDecode"}) {
    auto encode = [&](const std::string& d) {
      return std::string(filter) == "/LZWDecode" ? testing::lzw_encode(d) : run_length(d);
    };
    std::string out;
    EXPECT_TRUE(decodes_whole(filter, encode(at_limit), out)) << filter;
    EXPECT_EQ(out.size(), kPdfStreamLimit) << filter;
    out.clear();
    EXPECT_FALSE(decodes_whole(filter, encode(at_limit + "b"), out)) << filter;
    EXPECT_LE(out.size(), kPdfStreamLimit) << filter;
  }
  // LZW decodes as written, across table resets and wider codes.
  std::string mixed;
  for (unsigned i = 0; i < 300'000; ++i) mixed += static_cast<char>((i * 7919u) % 251u);
  std::string out;
  EXPECT_TRUE(decodes_whole("/LZWDecode", testing::lzw_encode(mixed), out));
  EXPECT_EQ(out, mixed);
  EXPECT_EQ(text_of(testing::make_pdf({testing::lzw_encode("BT /F1 12 Tf 72 700 Td (Packed) Tj ET")}, testing::kHelvetica,
                                      "/Filter /LZWDecode")),
            "Packed");
}

TEST(RangeIndexTest, OverlapsEdgesAndGaps) {
  pdf::RangeIndex index;
  index.build({{10, 20}, {15, 30}, {0, 0}, {0xFFFFFFF0u, 0xFFFFFFFFu}, {5, 40}, {25, 22}});
  const std::pair<std::uint32_t, std::optional<std::size_t>> cases[] = {
      {0, 2},  {1, std::nullopt}, {4, std::nullopt}, {5, 4}, {9, 4},  {10, 0},         {20, 0},
      {21, 1}, {30, 1},           {31, 4},           {40, 4}, {41, std::nullopt}, {0xFFFFFFEFu, std::nullopt},
      {0xFFFFFFF0u, 3}, {0xFFFFFFFFu, 3},
  };
  for (auto [code, expected] : cases) EXPECT_EQ(index.find(code), expected) << code;
}

}  // namespace
}  // namespace trovex
