/*
 * Builds small PDF files in memory, runs them through extract_document and compares the passages
 * or the error text that comes back. The two helpers around that call record a failure when the
 * outcome is the wrong one and still return a value, so the test's own comparison reports too.
 * Page contents are written as plain PDF operators, which lets a case fix the exact code, position
 * or font entry it checks. QPDFWriter makes the encrypted and the packed files. The tests of page
 * count, inflated size and text size go to the limit and then past it.
 */
#include <memory>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <qpdf/QPDF.hh>
#include <qpdf/QPDFWriter.hh>

#include "trovex-core/docextract/extract_document.h"
#include "trovex-core/docextract/tests/pdf_fixture.h"

namespace trovex {
namespace {

using namespace std::string_literals;
using testing::PdfBuilder;
using testing::make_pdf;

// A fatal ASSERT cannot be used in a function that returns a value, so a failed extraction is
// recorded with its error text and an empty list goes back instead of a missing result being read.
std::vector<DocumentPassage> extract_ok(const std::string& pdf) {
  auto result = extract_document(ExtractionFormat::kPdf, pdf);
  EXPECT_TRUE(result.has_value()) << (result ? "" : result.error().to_string());
  return result ? *result : std::vector<DocumentPassage>{};
}

std::string extract_error(const std::string& pdf) {
  auto result = extract_document(ExtractionFormat::kPdf, pdf);
  EXPECT_FALSE(result.has_value());
  return result ? "" : result.error().to_string();
}

DocumentPassage page(std::string text, std::uint32_t number) { return {std::move(text), {"page", number}}; }

TEST(PdfExtraction, PagesWithTextAndABlankPageKeepingItsNumber) {
  // Each string is the content of one page. The second draws three spaces and yields no passage,
  // yet the third keeps number 3, so the number follows the page and not the count of passages.
  auto passages = extract_ok(make_pdf({"BT /F1 12 Tf 72 700 Td (Hello World) Tj ET",
                                       "BT /F1 12 Tf 72 700 Td (   ) Tj ET",
                                       "BT /F1 12 Tf 72 700 Td (Third) Tj ET"}));
  EXPECT_EQ(passages, (std::vector{page("Hello World", 1), page("Third", 3)}));
}

TEST(PdfExtraction, AllBlankPagesGiveNoPassages) {
  EXPECT_TRUE(extract_ok(make_pdf({"", "0 0 m 10 10 l S"})).empty());
}

TEST(PdfExtraction, WordsAndLinesFromPositions) {
  // Kerning stays inside a word, a wide TJ offset or a positioned gap splits
  // words, a new baseline starts a line; lines come top to bottom even when
  // the page draws them bottom first.
  const std::string content =
      "BT /F1 10 Tf 1 0 0 1 72 686 Tm (Bottom) Tj ET "
      "BT /F1 10 Tf 72 700 Td [(Ker)30(ned)-400(word)] TJ 100 0 Td (far) Tj ET "
      "BT /F1 10 Tf 250 698 Td 5 Ts (sup) Tj ET";
  // At size 10 the TJ number 30 pulls the next glyph back by 0.3 units, which stays in the word,
  // while -400 pushes it on by 4 units and makes a space. The Td before (far) counts from the line
  // start at 72, so it lands at 172. The raised text has its baseline at 698 and a rise of 5, and
  // still joins the line at 700; 686 is a line of its own.
  auto passages = extract_ok(make_pdf({content}));
  ASSERT_EQ(passages.size(), 1u);
  EXPECT_EQ(passages[0].text, "Kerned word far sup\nBottom");
}

TEST(PdfExtraction, TextInsideFormXObjectsAndSavedStates) {
  PdfBuilder b;
  // The catalog and the page tree get their numbers before their contents, because the page names
  // its parent and the parent names the page.
  int catalog = b.reserve(), pages = b.reserve();
  int font = b.add(testing::kHelvetica);
  int form = b.add(PdfBuilder::stream("BT /F1 10 Tf 0 0 Td (Inside) Tj ET",
                                      fmt::format("/Type /XObject /Subtype /Form /BBox [0 0 100 100] "
                                                  "/Resources << /Font << /F1 {} 0 R >> >>", font)));
  // The cm between q and Q puts the form's origin at 72 700. Q has to bring the old matrix back:
  // without it the text at 650 would land at 700 + 650 = 1350, above the form, and the two lines
  // would come out in the wrong order.
  int content = b.add(PdfBuilder::stream("q 1 0 0 1 72 700 cm /X1 Do Q BT /F1 10 Tf 72 650 Td (After) Tj ET"));
  int pg = b.add(fmt::format("<< /Type /Page /Parent {} 0 R /MediaBox [0 0 612 792] /Resources << /Font << /F1 {} 0 R >> "
                             "/XObject << /X1 {} 0 R >> >> /Contents {} 0 R >>", pages, font, form, content));
  b.set(catalog, fmt::format("<< /Type /Catalog /Pages {} 0 R >>", pages));
  b.set(pages, fmt::format("<< /Type /Pages /Kids [{} 0 R] /Count 1 >>", pg));
  EXPECT_EQ(extract_ok(b.build(catalog)), std::vector{page("Inside\nAfter", 1)});
}

TEST(PdfExtraction, SimpleFontEncodings) {
  struct Case {
    const char* name;
    std::string font;
    std::string shown;
    std::string expected;
  };
  // A doubled backslash leaves the octal escape to the PDF string parser, as in \351 for é under
  // WinAnsi; a single one puts the raw byte into the file. In the glyph name case codes 65 to 70
  // take the six names in turn: uni0416 and u1F600 are read as hex, f_i gives two letters, zero.sc
  // loses its suffix and nosuchglyph adds nothing. The expected text there ends in a plain 0,
  // since \U takes exactly eight digits. A subset prefix and a style suffix do not hide the name
  // Symbol.
  const Case cases[] = {
      {"WinAnsi", "<< /Type /Font /Subtype /TrueType /BaseFont /Arial /Encoding /WinAnsiEncoding >>",
       "(caf\\351 \\200 \\223q\\224)", "caf\u00e9 \u20ac \u201cq\u201d"},
      {"MacRoman", "<< /Type /Font /Subtype /Type1 /BaseFont /Times-Roman /Encoding /MacRomanEncoding >>",
       "(\\216t\\216)", "\u00e9t\u00e9"},
      {"Standard quotes and ligature", testing::kHelvetica,
       "(\\140it\\047s \\256ne)", "\u2018it\u2019s fine"},
      {"Differences glyph names",
       "<< /Type /Font /Subtype /Type1 /BaseFont /X /Encoding << /Type /Encoding /BaseEncoding /WinAnsiEncoding "
       "/Differences [65 /eacute /uni0416 /f_i /u1F600 /zero.sc /nosuchglyph] >> >>",
       "(ABCDEF)", "\u00e9\u0416fi\U0001F6000"},
      // The standard Symbol and ZapfDingbats fonts have encodings of their
      // own, which a file need not state.
      {"Symbol built-in", "<< /Type /Font /Subtype /Type1 /BaseFont /Symbol >>", "(dokim abg \245)",
       "\u03b4\u03bf\u03ba\u03b9\u03bc \u03b1\u03b2\u03b3 \u221e"},
      {"Symbol differences over built-in",
       "<< /Type /Font /Subtype /Type1 /BaseFont /ABCDEF+Symbol,Bold /Encoding << /Differences [100 /x] >> >>",
       "(abcd)", "\u03b1\u03b2\u03c7x"},
      {"Symbol TrueType", "<< /Type /Font /Subtype /TrueType /BaseFont /SymbolMT >>", "(p)", "\u03c0"},
      {"ZapfDingbats built-in", "<< /Type /Font /Subtype /Type1 /BaseFont /ZapfDingbats >>", "(\064 n \254)",
       "\u2714 \u25a0 \u2460"},
  };
  for (const Case& c : cases) {
    auto passages = extract_ok(make_pdf({"BT /F1 12 Tf 72 700 Td " + c.shown + " Tj ET"}, c.font));
    ASSERT_EQ(passages.size(), 1u) << c.name;
    EXPECT_EQ(passages[0].text, c.expected) << c.name;
  }
}

// An embedded Type 1 program names its own encoding in its clear-text part,
// before "eexec"; only that part is decoded, so an encrypted rest that
// inflates past the stream cap neither fails the page nor costs the work.
TEST(PdfExtraction, EmbeddedType1ProgramEncoding) {
  // The loop names all 256 codes .notdef and then 65 and 66 get real names, so C has no usable
  // name and is read through the standard encoding.
  const std::string clear =
      "%!PS-AdobeFont-1.0: Test 001\n/Encoding 256 array\n0 1 255 {1 index exch /.notdef put} for\n"
      "dup 65 /Z put\ndup 66 /eacute put\nreadonly def\ncurrentfile eexec\n";
  // The filler alone is one byte over the stream limit, so inflating the whole program would hit
  // the cap. Being one repeated byte, it still compresses to a small file.
  const std::string program = testing::deflate(clear + std::string(kPdfStreamLimit + 1, '\x5a'));
  // /Differences name codes over the program's names; codes that neither
  // names read as the standard encoding.
  const std::pair<const char*, const char*> cases[] = {
      {"", "Z\u00e9C"},
      {"/Encoding << /Differences [66 /a /b] >>", "Zab"},
  };
  for (auto [encoding, expected] : cases) {
    PdfBuilder b;
    int catalog = b.reserve();
    int pages = b.reserve();
    int file = b.add(PdfBuilder::stream(
        program, fmt::format("/Filter /FlateDecode /Length1 {} /Length2 {} /Length3 0", clear.size(), kPdfStreamLimit + 1)));
    int descriptor = b.add(fmt::format("<< /Type /FontDescriptor /FontName /Test /Flags 4 /FontFile {} 0 R >>", file));
    int font = b.add(fmt::format("<< /Type /Font /Subtype /Type1 /BaseFont /Test /FontDescriptor {} 0 R {} >>",
                                 descriptor, encoding));
    EXPECT_EQ(extract_ok(testing::one_font_page(b, catalog, pages, font, "BT /F1 12 Tf 72 700 Td (ABC) Tj ET")),
              std::vector{page(expected, 1)})
        << encoding;
  }
}

// A compressed program read to its end without meeting "eexec" still gives
// its encoding.
TEST(PdfExtraction, EmbeddedType1ProgramWithoutAnEncryptedPart) {
  const std::string clear = "%!PS-AdobeFont-1.0: Test 001\n/Encoding 256 array\ndup 65 /Z put\nreadonly def\n";
  PdfBuilder b;
  int catalog = b.reserve(), pages = b.reserve();
  int file = b.add(PdfBuilder::stream(testing::deflate(clear), "/Filter /FlateDecode"));
  int font = b.add(fmt::format("<< /Type /Font /Subtype /Type1 /BaseFont /Test /FontDescriptor << /Type "
                               "/FontDescriptor /FontName /Test /Flags 4 /FontFile {} 0 R >> >>", file));
  EXPECT_EQ(extract_ok(testing::one_font_page(b, catalog, pages, font, "BT /F1 12 Tf 72 700 Td (AB) Tj ET")),
            std::vector{page("ZB", 1)});
}

// A bare CFF program (/FontFile3) gives its codes their glyphs through its
// own Encoding and charset, as TeX's fonts set ligatures and Greek at codes
// of their own; the font's /Differences still name codes over it, and an
// encoding the font names outright wins.
TEST(PdfExtraction, EmbeddedCffProgramEncoding) {
  using namespace testing::cff;
  Program ranges;  // codes 12-13 in one range, 65 in another, 66 as a supplement
  // The length is passed with each literal because the data holds zero bytes, at which a plain C
  // string would end.
  ranges.encoding_data = std::string("\x81\x02\x0c\x01\x41\x00\x01\x42", 8) + std::string("\x00\x6e", 2);
  Program standard;
  standard.encoding_id = 0;
  Program cid_keyed;
  cid_keyed.cid_keyed = true;
  Program far_tables;  // the charset and the Encoding stand past the first bytes read
  far_tables.strings.push_back(std::string(10'000, 'x'));
  struct Case {
    const char* name;
    std::string pdf;
    std::string expected;
  };
  // The escapes \014 and \015 are codes 12 and 13, which the standard encoding leaves empty. That
  // tells the two sources apart: the program turns 12, 13 and 65 into fi, γ and B, while the
  // standard encoding gives just A for 65 and nothing for the others. A difference on 13 replaces
  // that code alone, so the result is fi, a, B.
  const Case cases[] = {
      {"format 0 encoding", font_page(Program().build(), "\\014\\015A"), "fi\u03b3B"},
      {"ranges and supplements", font_page(ranges.build(), "\\014\\015AB"), "fi\u03b3Bfl"},
      {"codes the program leaves out read as the standard encoding", font_page(Program().build(), "\\014C"), "fiC"},
      {"differences over the program", font_page(Program().build(), "\\014\\015A", "/Encoding << /Differences [13 /a] >>"),
       "fiaB"},
      {"named base encoding", font_page(Program().build(), "\\014A", "/Encoding /WinAnsiEncoding"), "A"},
      {"predefined standard encoding", font_page(standard.build(), "\\014AB"), "AB"},
      {"CID-keyed program", font_page(cid_keyed.build(), "\\014AB"), "AB"},
      {"tables far into the program", font_page(far_tables.build(), "\\014\\015A"), "fi\u03b3B"},
      {"tables far into an uncompressed program", font_page(far_tables.build(), "\\014\\015A", "", "/Type1C", false),
       "fi\u03b3B"},
      {"OpenType wrapper", font_page(open_type(Program().build()), "\\014\\015A", "", "/OpenType"), "fi\u03b3B"},
  };
  for (const Case& c : cases) EXPECT_EQ(extract_ok(c.pdf), std::vector{page(c.expected, 1)}) << c.name;
}

TEST(PdfExtraction, Type0FontWithToUnicodeCMap) {
  // Several forms of entry are mixed: 1 goes to H by itself, 5 to a surrogate pair that must join
  // into one character, 2 and 3 count up from 0069 to i and j, and 4 takes the two letters AB from
  // an array.
  const std::string cmap =
      "/CIDInit /ProcSet findresource begin 12 dict begin begincmap\n"
      "1 begincodespacerange <0000> <FFFF> endcodespacerange\n"
      "2 beginbfchar <0001> <0048> <0005> <D83DDE00> endbfchar\n"
      "2 beginbfrange <0002> <0003> <0069> <0004> <0004> [<00410042>] endbfrange\n"
      "endcmap CMapName currentdict /CMap defineresource pop end end";
  PdfBuilder b;
  int catalog = b.reserve(), pages = b.reserve();
  int to_unicode = b.add(PdfBuilder::stream(cmap));
  // The width array uses both of its forms: a list giving 600 to CIDs 1 and 2, and a range giving
  // 700 to 4 and 5. CID 3 is in neither and takes the default 500.
  int cid_font = b.add("<< /Type /Font /Subtype /CIDFontType2 /BaseFont /Sub /CIDSystemInfo << /Registry (Adobe) "
                       "/Ordering (Identity) /Supplement 0 >> /DW 500 /W [1 [600 600] 4 5 700] >>");
  int font = b.add(fmt::format("<< /Type /Font /Subtype /Type0 /BaseFont /Sub /Encoding /Identity-H "
                               "/DescendantFonts [{} 0 R] /ToUnicode {} 0 R >>", cid_font, to_unicode));
  EXPECT_EQ(extract_ok(testing::one_font_page(b, catalog, pages, font,
                                              "BT /F1 12 Tf 72 700 Td <00010002000300040005> Tj ET")),
            std::vector{page("HijAB\U0001F600", 1)});
}

// Text comes from reading the program's character map backwards, from glyph to character. A format
// 4 delta is added modulo 65536: for 0x3053 it is 1 - 0x3053, stored as 53166, and 12371 + 53166
// wraps to glyph 1. In the segment with a glyph list, 0x306B is entry 10 and gives glyph 3; the
// zeros are characters without a glyph.
TEST(PdfExtraction, CompositeTrueTypeFontTakesTextFromItsProgramWhereNoToUnicodeGivesIt) {
  using namespace testing::truetype;
  // こんにちは on glyphs 1 to 5: by delta, by a segment's glyph list (with
  // gaps) and by delta again.
  const std::string hello = program(
      cmap({{{3, 1}, format4({{0x3053, 0x3053, static_cast<std::uint16_t>(1 - 0x3053), {}},
                             {0x3061, 0x306F, 0, {4, 0, 0, 0, 0, 0, 0, 0, 0, 0, 3, 0, 0, 0, 5}},
                             {0x3093, 0x3093, static_cast<std::uint16_t>(2 - 0x3093), {}}})}}),
      16);
  // Characters beyond the BMP, and several characters on one glyph: the
  // plain ideograph over its radical and its compatibility form, the
  // lowest of the others, never a control character.
  const std::string shared = program(
      cmap({{{0, 4}, format12({{0x20BB7, 0x20BB7, 1}, {0x2F00, 0x2F00, 2}, {0x4E00, 0x4E00, 2},
                               {0xF900, 0xF900, 3}, {0x8C48, 0x8C48, 3}, {0x2010, 0x2010, 4}, {0x2D, 0x2D, 4},
                               {0x0D, 0x0D, 5}, {0x20, 0x20, 5}, {0x41, 0x5A, 6}})},
            {{3, 10}, format12({{0xF900, 0xF900, 3}})}}),
      40);
  // Two bytes per CID: 5 leads to glyph 1, 4 to glyph 2 and so on, so codes 5 down to 1 spell the
  // same text. The s suffix keeps the zero bytes; without it the string would be empty.
  const std::string reversed = "\x00\x00\x00\x05\x00\x04\x00\x03\x00\x02\x00\x01"s;
  const std::string to_unicode = PdfBuilder::stream(
      "1 begincodespacerange <0000> <FFFF> endcodespacerange 1 beginbfchar <0001> <004B> endbfchar");
  struct Case {
    const char* name;
    testing::CompositeTrueTypePage page;
    std::vector<std::string> objects;
    std::string expected;
  };
  // Codes 6 and 0 in the first case have no character and add nothing. With ToUnicode, code 1 is
  // mapped to K and code 2 falls through to the program. In the shared case glyph 5 reads as a
  // space, not as the control character, and glyph 7 as B, since the last range starts with A on
  // glyph 6. Under the named CMap the codes are not taken as glyph numbers, so the text stays
  // empty instead of being guessed.
  const Case cases[] = {
      {"identity", {hello, "0001000200030004000500060000"}, {}, "こんにちは"},
      {"identity named", {hello, "00010002000300040005", "/CIDToGIDMap /Identity"}, {}, "こんにちは"},
      {"glyph map stream", {hello, "00050004000300020001", "/CIDToGIDMap 3 0 R"}, {PdfBuilder::stream(reversed)},
       "こんにちは"},
      {"ToUnicode first", {hello, "00010002", "", "/ToUnicode 3 0 R"}, {to_unicode}, "Kん"},
      {"shared glyphs", {shared, "0001000200050003000400050007"}, {}, "\U00020BB7一 豈- B"},
      {"CIDs of a named CMap are unknown", {hello, "00010002", "", "", "/90ms-RKSJ-H"}, {}, ""},
  };
  for (const Case& c : cases) {
    // Passages are joined so that a page without any compares as an empty string, which the last
    // case expects.
    std::string text;
    for (const DocumentPassage& p : extract_ok(c.page.build(c.objects))) text += p.text;
    EXPECT_EQ(text, c.expected) << c.name;
  }
}

std::string encrypt(const std::string& pdf, const char* user_password) {
  QPDF qpdf;
  qpdf.setSuppressWarnings(true);
  // QPDF goes on reading the caller's memory after this call, so pdf must stay alive until the
  // writer is done.
  qpdf.processMemoryFile("plain", pdf.data(), pdf.size());
  QPDFWriter writer(qpdf);
  writer.setOutputMemory();
  writer.setR6EncryptionParameters(user_password, "owner-secret", true, true, true, true, true, true,
                                   qpdf_r3p_full, true);
  writer.write();
  auto buffer = writer.getBufferSharedPointer();
  return std::string(reinterpret_cast<const char*>(buffer->getBuffer()), buffer->getSize());
}

TEST(PdfExtraction, EncryptedDocumentsAreRefused) {
  const std::string plain = make_pdf({"BT /F1 12 Tf 72 700 Td (Secret) Tj ET"});
  // An empty user password opens, and the opened document is refused.
  EXPECT_EQ(extract_error(encrypt(plain, "")), "encrypted PDF is unsupported");
  // A real password keeps the document shut: a load failure with its cause.
  auto locked = extract_document(ExtractionFormat::kPdf, encrypt(plain, "user-secret"));
  ASSERT_FALSE(locked);
  EXPECT_EQ(locked.error().message(), "invalid, encrypted, or over-limit PDF");
  EXPECT_EQ(locked.error().causes().size(), 1u);
}

TEST(PdfExtraction, TrailerEncryptEntryAloneCountsAsEncrypted) {
  // A trailer /Encrypt dictionary that the reader does not act on.
  std::string pdf = make_pdf({"BT /F1 12 Tf 72 700 Td (x) Tj ET"});
  const std::string trailer = "trailer\n<< ";
  // The entry goes in just after the trailer opens. A classic PDF puts its trailer behind the
  // objects and the cross-reference table, so the byte offsets recorded for those stay correct. If
  // the text were not found, replace would throw, so an unchanged file cannot pass.
  pdf.replace(pdf.find(trailer), trailer.size(), "trailer\n<< /Encrypt << /Filter /NoSuchHandler >> ");
  auto result = extract_document(ExtractionFormat::kPdf, pdf);
  ASSERT_FALSE(result);
  // Either the reader refuses the handler at load or the test after load does.
  EXPECT_THAT(result.error().message(),
              ::testing::AnyOf("encrypted PDF is unsupported", "invalid, encrypted, or over-limit PDF"));
}

TEST(PdfExtraction, StructuralRefusals) {
  auto garbage = extract_document(ExtractionFormat::kPdf, std::string("this is not a PDF at all"));
  ASSERT_FALSE(garbage);
  EXPECT_EQ(garbage.error().message(), "invalid, encrypted, or over-limit PDF");
  EXPECT_FALSE(garbage.error().causes().empty());

  PdfBuilder b;
  int catalog = b.reserve();
  int pages = b.add("<< /Type /Pages /Kids [] /Count 0 >>");
  b.set(catalog, fmt::format("<< /Type /Catalog /Pages {} 0 R >>", pages));
  EXPECT_EQ(extract_error(b.build(catalog)), "PDF has no pages");

  // One byte over the limit. Spaces are no PDF either, so getting the size message shows that the
  // size is checked before parsing.
  EXPECT_EQ(extract_error(std::string(kDocumentInputLimit + 1, ' ')), "document input exceeds 33554432 bytes");
}

TEST(PdfExtraction, PageLimitAtItsBoundary) {
  // The thousandth page must still arrive with its own number; one page more refuses the whole
  // document instead of cutting it at the limit.
  auto passages = extract_ok(testing::make_many_pages(1000, "BT /F1 12 Tf 72 700 Td (p) Tj ET"));
  ASSERT_EQ(passages.size(), 1000u);
  EXPECT_EQ(passages.back(), page("p", 1000));
  EXPECT_EQ(extract_error(testing::make_many_pages(1001, "BT /F1 12 Tf 72 700 Td (p) Tj ET")),
            "PDF exceeds 1000 pages");
}

TEST(PdfExtraction, InflatedStreamCapAtItsBoundary) {
  // Exactly 4 MiB of inflated content passes; one byte more is refused.
  std::string at_limit = "BT /F1 12 Tf 72 700 Td (ok) Tj ET\n";
  at_limit.resize(kPdfStreamLimit, ' ');
  auto passages = extract_ok(make_pdf({testing::deflate(at_limit)}, testing::kHelvetica, "/Filter /FlateDecode"));
  EXPECT_EQ(passages, std::vector{page("ok", 1)});

  std::string bomb = at_limit + " ";
  EXPECT_EQ(extract_error(make_pdf({testing::deflate(bomb)}, testing::kHelvetica, "/Filter /FlateDecode")),
            "PDF text extraction failed on page 1: stream data exceeds 4194304 bytes");
  std::string six_mb(6'000'000, '0');
  EXPECT_THAT(extract_error(make_pdf({testing::deflate(six_mb)}, testing::kHelvetica, "/Filter /FlateDecode")),
              ::testing::HasSubstr("stream data exceeds 4194304 bytes"));
}

TEST(PdfExtraction, XrefAndObjectStreamsWithPngPredictorsGoThroughOurFilter) {
  const std::string plain = make_pdf({"BT /F1 12 Tf 72 700 Td (Packed) Tj ET"});
  QPDF qpdf;
  qpdf.setSuppressWarnings(true);
  qpdf.processMemoryFile("plain", plain.data(), plain.size());
  QPDFWriter writer(qpdf);
  writer.setOutputMemory();
  writer.setObjectStreamMode(qpdf_o_generate);
  writer.setCompressStreams(true);
  writer.write();
  auto buffer = writer.getBufferSharedPointer();
  std::string packed(reinterpret_cast<const char*>(buffer->getBuffer()), buffer->getSize());
  // These checks make sure the writer really used a predictor and an object stream; otherwise the
  // extraction could pass without touching either.
  ASSERT_NE(packed.find("/Predictor 12"), std::string::npos);
  ASSERT_NE(packed.find("/ObjStm"), std::string::npos);
  EXPECT_EQ(extract_ok(packed), std::vector{page("Packed", 1)});
}

TEST(PdfExtraction, TextBudgetAtItsBoundaryBlankPagesIncluded) {
  // Code 65 stands for 256 letters, so few glyphs fill the budget.
  std::string name = "A";
  // Each part between underscores gives a letter of its own, so one glyph with this name yields
  // 256 bytes of text.
  for (int i = 1; i < 256; ++i) name += "_A";
  const std::string font = "<< /Type /Font /Subtype /Type1 /BaseFont /X /Encoding << /Differences [65 /" + name + "] >> >>";
  // Half the budget is 1048576 bytes, or 4096 glyphs of 256 bytes. Two such pages reach 2097152
  // exactly, which is still allowed.
  const std::size_t half = kExtractedTextLimit / 2;
  const std::string big = "BT /F1 1 Tf 0 700 Td (" + std::string(half / 256, 'A') + ") Tj ET";
  auto passages = extract_ok(make_pdf({big, big}, font));
  ASSERT_EQ(passages.size(), 2u);
  EXPECT_EQ(passages[0].text.size() + passages[1].text.size(), kExtractedTextLimit);
  // One more byte, on a page that is blank, is over.
  EXPECT_EQ(extract_error(make_pdf({big, "BT /F1 12 Tf 72 700 Td ( ) Tj ET", big}, font)),
            "PDF text exceeds 2097152 bytes");
  EXPECT_EQ(extract_error(make_pdf({big, big, "BT /F1 12 Tf 72 700 Td ( ) Tj ET"}, font)),
            "PDF text exceeds 2097152 bytes");
}

}  // namespace
}  // namespace trovex
