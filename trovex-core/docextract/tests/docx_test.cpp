/*
 * Builds small DOCX archives in memory, runs them through extract_document and compares the
 * passages or the exact error text. Most tests write only the body markup: document() wraps it in
 * a root, docx() zips that as the main part, and extract() passes the archive on. Tests of the
 * container itself call make_zip or alter the archive's bytes instead. Limits are tried on both
 * sides, with the largest accepted input and one step beyond, so a change to a limit or to an
 * error text must be matched here.
 */
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <unistd.h>
#include <zip.h>

#include "trovex-core/docextract/docx/docx_document.h"
#include "trovex-core/docextract/extract_document.h"

namespace trovex {
namespace {

// The two namespaces whose elements count as Word markup, the transitional and the strict one;
// helpers use the transitional one unless told otherwise.
constexpr const char* kW = "http://schemas.openxmlformats.org/wordprocessingml/2006/main";
constexpr const char* kStrict = "http://purl.oclc.org/ooxml/wordprocessingml/main";

// The body goes in unescaped, so a test can pass broken or unbalanced markup as well as text.
std::string document(const std::string& body, const char* ns = kW) {
  return std::string("<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n<w:document xmlns:w=\"") + ns +
         "\"><w:body>" + body + "</w:body></w:document>";
}

// A ZIP archive of (name, content) entries, written with libzip.
std::string make_zip(const std::vector<std::pair<std::string, std::string>>& entries) {
  char path[] = "/tmp/trovex-docx-XXXXXX";
  int fd = mkstemp(path);
  EXPECT_GE(fd, 0);
  close(fd);
  int error = 0;
  // mkstemp has already created the file, empty; ZIP_TRUNCATE makes libzip start a new archive
  // there instead of reading it as one.
  zip_t* archive = zip_open(path, ZIP_TRUNCATE, &error);
  EXPECT_NE(archive, nullptr);
  for (const auto& [name, content] : entries) {
    // With a last argument of 0 libzip neither copies nor frees the content. It reads it at
    // zip_close, so the entries must stay alive and unchanged until then; binding them by
    // reference in the loop ensures that.
    zip_source_t* source = zip_source_buffer(archive, content.data(), content.size(), 0);
    EXPECT_GE(zip_file_add(archive, name.c_str(), source, ZIP_FL_ENC_UTF_8), 0);
  }
  // The archive is written only here, so the file can be read back only after this call.
  EXPECT_EQ(zip_close(archive), 0);
  std::ifstream in(path, std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::filesystem::remove(path);
  return bytes;
}

std::string docx(const std::string& xml) { return make_zip({{"word/document.xml", xml}}); }

Result<std::vector<DocumentPassage>> extract(const std::string& xml) {
  return extract_document(ExtractionFormat::kDocx, docx(xml));
}

DocumentPassage para(std::string text, std::uint32_t n) { return {std::move(text), {"paragraph", n}}; }

// On unexpected success this records a failure and returns an empty string, as there is no error
// to read; the caller's comparison with a message then fails too.
std::string error_of(const Result<std::vector<DocumentPassage>>& r) {
  EXPECT_FALSE(r.has_value());
  return r ? "" : r.error().message();
}

TEST(DocxExtraction, ParagraphsNumberedWithBlanksIncluded) {
  // Paragraphs 2, 3 and 5 are blank and give no passage, yet use up their numbers. Runs are joined
  // without a separator, and the spaces around "six" stay even without xml:space.
  auto r = extract(document(
      "<w:p><w:r><w:t>first</w:t></w:r></w:p>"
      "<w:p/>"
      "<w:p><w:r><w:t xml:space=\"preserve\">   </w:t></w:r></w:p>"
      "<w:p><w:r><w:t>fo</w:t></w:r><w:r><w:t>urth</w:t></w:r></w:p>"
      "<w:p></w:p>"
      "<w:p><w:r><w:t> six </w:t></w:r></w:p>"));
  // The assertion ends the test before *r is read without a value; error() is evaluated only when
  // it fails.
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_EQ(*r, (std::vector{para("first", 1), para("fourth", 4), para(" six ", 6)}));
}

TEST(DocxExtraction, TabsAndBreaksOnlyInTheirEmptyForm) {
  // The self-closed forms give a tab or a line feed, while a start and end tag pair gives nothing.
  // A tab in paragraph properties counts like one in a run, hence the tab before "g".
  auto r = extract(document(
      "<w:p><w:r><w:t>a</w:t><w:tab/><w:t>b</w:t><w:br/><w:t>c</w:t><w:cr/><w:t>d</w:t></w:r></w:p>"
      "<w:p><w:r><w:t>e</w:t><w:tab></w:tab><w:br></w:br><w:cr></w:cr><w:t>f</w:t></w:r></w:p>"
      "<w:p><w:pPr><w:tab/></w:pPr><w:r><w:t>g</w:t></w:r></w:p>"
      "<w:p/><w:p><w:r><w:t>x</w:t></w:r></w:p>"));
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_EQ(*r, (std::vector{para("a\tb\nc\nd", 1), para("ef", 2), para("\tg", 3), para("x", 5)}));
}

TEST(DocxExtraction, TextOnlyFromTextElementsInsideParagraphsOfEitherNamespace) {
  // Dropped here are text outside a paragraph, deleted text, field instructions and elements of
  // another namespace. CDATA is kept literally with its leading space, and the references &#x43;
  // and &#68; become C and D.
  const std::string body =
      "<w:t>outside</w:t>"
      "<w:p><w:r><w:t>kept</w:t></w:r><w:del><w:r><w:delText>deleted</w:delText></w:r></w:del>"
      "<w:r><w:instrText>PAGE</w:instrText></w:r><o:t xmlns:o=\"urn:other\">foreign</o:t>"
      "<w:r><w:t><![CDATA[ & <cdata>]]></w:t></w:r><w:r><w:t>A&amp;B&#x43;&#68;</w:t></w:r></w:p>"
      "<p xmlns=\"urn:other\"><t>other p</t></p>";
  for (const char* ns : {kW, kStrict}) {
    auto r = extract(document(body, ns));
    ASSERT_TRUE(r) << r.error().to_string();
    EXPECT_EQ(*r, (std::vector{para("kept & <cdata>A&BCD", 1)})) << ns;
  }
  // A namespace URI must match in full.
  EXPECT_EQ(error_of(extract(document("", "http://purl.oclc.org/ooxml/wordprocessingml/main/"))),
            "invalid DOCX document root");
}

// A non-breaking hyphen is a hyphen that does not break; a soft hyphen is
// only a place the word may break, and no text.
TEST(DocxExtraction, HyphenElements) {
  // The first element becomes U+2011; the soft hyphen leaves nothing in either form, so the word's
  // halves join.
  auto r = extract(document(
      "<w:p><w:r><w:t>e</w:t><w:noBreakHyphen/><w:t>mail 555</w:t><w:noBreakHyphen/><w:t>1234</w:t></w:r></w:p>"
      "<w:p><w:r><w:t>hyphen</w:t><w:softHyphen/><w:t>ation</w:t><w:softHyphen></w:softHyphen></w:r></w:p>"));
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_EQ(*r, (std::vector{para("e\u2011mail 555\u20111234", 1), para("hyphenation", 2)}));
}

// A text box anchored in a paragraph: its paragraphs (Word writes the box
// twice, as a drawing and as a fallback picture) are read as paragraphs of
// their own between the outer paragraph's text before and after it.
TEST(DocxExtraction, ParagraphsInsideAParagraphAreReadAsTheirOwn) {
  const std::string box =
      "<w:r><w:drawing><wp:inline xmlns:wp=\"urn:wp\"><w:txbxContent>"
      "<w:p><w:r><w:t>box one</w:t></w:r></w:p>"
      "<w:tbl><w:tr><w:tc><w:p><w:r><w:t>cell</w:t></w:r></w:p></w:tc></w:tr></w:tbl>"
      "<w:p><w:r><w:t>outer box</w:t></w:r><w:r><w:txbxContent><w:p/><w:p><w:r><w:t>deep</w:t></w:r></w:p>"
      "</w:txbxContent></w:r><w:r><w:t> again</w:t></w:r></w:p>"
      "</w:txbxContent></wp:inline></w:drawing></w:r>";
  // Passages come in the order their paragraphs start, so "before after" precedes the box. The
  // self-closed paragraph inside "plain" raises the count to 2 before "plain" ends. The outer
  // paragraph takes 3 at its start, and the box then uses 4 to 8, with 7 going to the empty one.
  // The last outer paragraph has no text of its own but still takes 10, so its box starts at 11.
  auto r = extract(document("<w:p><w:r><w:t>plain</w:t></w:r><w:p/></w:p>"
                            "<w:p><w:r><w:t>before </w:t></w:r>" + box + "<w:r><w:t>after</w:t></w:r></w:p>"
                            "<w:p><w:r><w:t>next</w:t></w:r></w:p>"
                            "<w:p>" + box + "</w:p>"));
  ASSERT_TRUE(r) << r.error().to_string();
  // A paragraph without nested ones keeps the number it always had (its
  // ordinal when it ends); one that held nested ones takes its own start's.
  EXPECT_EQ(*r, (std::vector{para("plain", 2), para("before after", 3), para("box one", 4), para("cell", 5),
                             para("outer box again", 6), para("deep", 8), para("next", 9), para("box one", 11),
                             para("cell", 12), para("outer box again", 13), para("deep", 15)}));

  // Nested paragraphs count toward the paragraph limit, and the outer
  // paragraph's open text toward the text budget.
  std::string many;
  // 9998 blanks plus an outer and an inner paragraph make exactly 10000; a second inner one makes
  // 10001.
  for (int i = 0; i < 9998; ++i) many += "<w:p/>";
  EXPECT_TRUE(extract(document(many + "<w:p><w:p/></w:p>")));
  EXPECT_EQ(error_of(extract(document(many + "<w:p><w:p/><w:p/></w:p>"))), "DOCX exceeds 10000 paragraphs");
  // The outer half is still open when the inner half arrives. Together they fill the budget
  // exactly, so the tab is the byte that exceeds it.
  const std::string half(kExtractedTextLimit / 2, 'x');
  EXPECT_EQ(error_of(extract(document("<w:p><w:r><w:t>" + half + "</w:t></w:r><w:p><w:r><w:t>" + half +
                                      "</w:t></w:r><w:r><w:tab/></w:r></w:p></w:p>"))),
            "DOCX text exceeds 2097152 bytes");
  // Only the inner paragraph is closed: its end tag must not pass for the end of the outer one.
  EXPECT_EQ(error_of(extract(std::string("<w:document xmlns:w=\"") + kW + "\"><w:body><w:p><w:p></w:p>")),
            "incomplete DOCX document");
}

TEST(DocxExtraction, LineEndsAreNormalised) {
  // XML turns both a carriage return with line feed and a lone carriage return into one line feed.
  auto r = extract(document("<w:p><w:r><w:t>a\r\nb\rc</w:t></w:r></w:p>"));
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, (std::vector{para("a\nb\nc", 1)}));
}

TEST(DocxExtraction, XmlRefusals) {
  const std::string ns = std::string("xmlns:w=\"") + kW + "\"";
  struct Case {
    std::string xml;
    const char* message;
  };
  // A document type is refused before, inside and after the root. The root must be a document
  // element with start and end tags, and a second one is refused like a wrong one. Empty input
  // counts as incomplete, not as a wrong root. A numeric reference to a control character is
  // refused like an unknown entity name.
  const Case cases[] = {
      {"<!DOCTYPE w:document [<!ENTITY e \"boom\">]><w:document " + ns + "/>", "DOCX XML document types are unsupported"},
      {"<!DOCTYPE w:document SYSTEM \"http://example.invalid/x.dtd\"><w:document " + ns + "/>",
       "DOCX XML document types are unsupported"},
      {document("<w:p/><!DOCTYPE w:document>"), "DOCX XML document types are unsupported"},
      {document("") + "<!DOCTYPE w:document>", "DOCX XML document types are unsupported"},
      {document("<w:p><w:r><w:t>&nbsp;</w:t></w:r></w:p>"), "unsupported DOCX entity"},
      {document("<w:p><w:r><w:t>&#1;</w:t></w:r></w:p>"), "unsupported DOCX entity"},
      {"<document xmlns=\"urn:not-word\"/>", "invalid DOCX document root"},
      {"<w:body " + ns + "></w:body>", "invalid DOCX document root"},
      {"<w:document " + ns + "/>", "invalid DOCX document root"},
      {document("") + "<w:document " + ns + "></w:document>", "invalid DOCX document root"},
      {"<w:document " + ns + "><w:body><w:p><w:r><w:t>x</w:t>", "incomplete DOCX document"},
      {"", "incomplete DOCX document"},
      {document("<w:p></w:r></w:p>"), "invalid DOCX XML"},
      {document("<x:p/>"), "invalid DOCX XML"},  // unbound prefix
  };
  // The XML is added to the failure output to tell which case failed.
  for (const Case& c : cases) EXPECT_EQ(error_of(extract(c.xml)), c.message) << c.xml;
}

TEST(DocxExtraction, NestingLimitAtItsBoundary) {
  // The root, body and paragraph are three levels; fill up to 128 and 129.
  auto nested = [](int levels) {
    std::string open, close;
    for (int i = 0; i < levels; ++i) {
      open += "<w:sdt>";
      close = "</w:sdt>" + close;
    }
    return document("<w:p>" + open + "<w:r/>" + close + "</w:p>");
  };
  // 3 + 125 = 128 levels are accepted although a self-closed run sits inside the innermost one: an
  // empty element opens no level.
  auto ok = extract(nested(125));
  EXPECT_TRUE(ok) << ok.error().to_string();
  EXPECT_EQ(error_of(extract(nested(126))), "DOCX XML exceeds 128 nesting levels");
}

TEST(DocxExtraction, ParagraphLimitAtItsBoundary) {
  // Blank paragraphs count toward the limit: 9999 of them and one with text make 10000, while two
  // more blanks make 10001.
  std::string body;
  for (int i = 0; i < 9999; ++i) body += "<w:p/>";
  auto ok = extract(document(body + "<w:p><w:r><w:t>last</w:t></w:r></w:p>"));
  ASSERT_TRUE(ok);
  EXPECT_EQ(*ok, (std::vector{para("last", 10000)}));
  EXPECT_EQ(error_of(extract(document(body + "<w:p/><w:p/>"))), "DOCX exceeds 10000 paragraphs");
}

TEST(DocxExtraction, TextBudgetAtItsBoundaryCheckedInsideAParagraph) {
  // Two halves in separate paragraphs show that the budget covers the whole document and that
  // reaching it exactly is allowed.
  const std::string half(kExtractedTextLimit / 2, 'x');
  auto ok = extract(document("<w:p><w:r><w:t>" + half + "</w:t></w:r></w:p><w:p><w:r><w:t>" + half +
                             "</w:t></w:r></w:p>"));
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->size(), 2u);
  // One more byte, even a blank one in an open paragraph, is over.
  EXPECT_EQ(error_of(extract(document("<w:p><w:r><w:t>" + half + "</w:t></w:r></w:p><w:p><w:r><w:t>" + half +
                                      "</w:t><w:tab/></w:r></w:p>"))),
            "DOCX text exceeds 2097152 bytes");
  // The paragraph is never closed, so the markup is also invalid; the budget error must come
  // first, which shows that text is counted as it arrives and not at the paragraph's end.
  EXPECT_EQ(error_of(extract(document("<w:p><w:r><w:t>" + half + half + "</w:t><w:t> </w:t>"))),
            "DOCX text exceeds 2097152 bytes");
}

TEST(DocxExtraction, ContainerRefusals) {
  EXPECT_EQ(error_of(extract_document(ExtractionFormat::kDocx, std::string("PK\x03\x04 not really"))),
            "invalid DOCX ZIP container");
  // Entry names are matched by case, so this archive has no main part. The underlying error must
  // be kept among the causes.
  auto missing = extract_document(ExtractionFormat::kDocx, make_zip({{"Word/Document.xml", document("")}}));
  EXPECT_EQ(error_of(missing), "DOCX lacks word/document.xml");
  EXPECT_FALSE(missing.error().causes().empty());
  // The byte E9 is an accented letter in Latin-1, but in UTF-8 it needs continuation bytes, and
  // here "<" follows it.
  std::string latin1 = document("<w:p><w:r><w:t>caf\xE9</w:t></w:r></w:p>");
  EXPECT_EQ(error_of(extract(latin1)), "DOCX XML must be valid UTF-8");
}

TEST(DocxExtraction, EntryLimitAtItsBoundary) {
  std::vector<std::pair<std::string, std::string>> entries{{"word/document.xml", document("")}};
  // Counting from 1 leaves room for the main part: 1 + 9999 entries make 10000.
  for (int i = 1; i < 10000; ++i) entries.emplace_back("f" + std::to_string(i), "");
  auto ok = extract_document(ExtractionFormat::kDocx, make_zip(entries));
  EXPECT_TRUE(ok) << ok.error().to_string();
  entries.emplace_back("one-more", "");
  EXPECT_EQ(error_of(extract_document(ExtractionFormat::kDocx, make_zip(entries))),
            "DOCX exceeds 10000 archive entries");
}

// Rewrites the uncompressed size that the local and central headers of the
// archive's only entry declare.
void declare_size(std::string& zip, std::uint32_t size) {
  auto patch = [&](std::size_t at) {
    // ZIP stores numbers with the lowest byte first: 1000 is written as E8 03 00 00.
    for (int i = 0; i < 4; ++i) zip[at + i] = static_cast<char>(size >> (8 * i));
  };
  ASSERT_EQ(zip.compare(0, 4, "PK\x03\x04"), 0);
  // The uncompressed size lies 22 bytes into a local header and 24 bytes into a central one. Both
  // are changed so that they agree.
  patch(22);
  std::size_t central = zip.find("PK\x01\x02");
  ASSERT_NE(central, std::string::npos);
  patch(central + 24);
}

TEST(DocxExtraction, MainPartSizeCapsDeclaredAndActual) {
  // Exactly 8 MiB of XML is read; the declared size and the bytes read are
  // each refused one byte beyond.
  std::string xml = document("<w:p><w:r><w:t>big</w:t></w:r></w:p>");
  // The padding goes between the root's start tag and the body, where spaces add to the XML size
  // but not to the extracted text.
  xml.insert(xml.find("<w:body>"), kDocxMainPartLimit - xml.size(), ' ');
  ASSERT_EQ(xml.size(), kDocxMainPartLimit);
  auto ok = extract_document(ExtractionFormat::kDocx, docx(xml));
  ASSERT_TRUE(ok) << ok.error().to_string();
  EXPECT_EQ(*ok, (std::vector{para("big", 1)}));

  std::string over = xml;
  over.insert(over.find("<w:body>"), " ");
  std::string bomb = docx(over);
  // The spaces compress well, so the archive stays small and the refusal can only come from the
  // unpacked size.
  EXPECT_LT(bomb.size(), 100'000u);
  EXPECT_EQ(error_of(extract_document(ExtractionFormat::kDocx, bomb)), "DOCX document XML exceeds 8388608 bytes");
  // A declared size that lies low does not let more through.
  declare_size(bomb, 1000);
  EXPECT_EQ(error_of(extract_document(ExtractionFormat::kDocx, bomb)), "DOCX document XML exceeds 8388608 bytes");
}

TEST(DocxExtraction, CorruptEntryDataIsAReadFailure) {
  std::string zip = docx(document("<w:p><w:r><w:t>checksummed text</w:t></w:r></w:p>"));
  // Flip a byte of the CRC in both headers.
  zip[14] = static_cast<char>(zip[14] ^ 0xFF);
  // The checksum lies at offset 14 of the local header and 16 of the central one. Changing both
  // alike keeps the headers in agreement, so the mismatch shows only once the data is read.
  std::size_t central = zip.find("PK\x01\x02");
  zip[central + 16] = static_cast<char>(zip[central + 16] ^ 0xFF);
  auto r = extract_document(ExtractionFormat::kDocx, zip);
  EXPECT_EQ(error_of(r), "DOCX XML must be valid UTF-8");
  EXPECT_FALSE(r.error().causes().empty());
}

}  // namespace
}  // namespace trovex
