// Writes the starting corpus of every fuzz target, one folder per target:
// the documents, requests, responses and JSON texts the tests build, and
// the inputs of faults found before (a deep page tree, NUL bytes after a
// protocol text).
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "base/sha256.h"
#include "trovex-core/docextract/tests/pdf_fixture.h"
#include "trovex-core/protocol/byte_stream.h"
#include "trovex-core/protocol/frames.h"
#include "trovex-core/protocol/json_codec.h"
#include "trovex-extract-worker/tests/fixtures.h"
#include "trovex-media/image/tests/image_fixtures.h"

namespace {

using namespace trovex;
namespace fs = std::filesystem;

// Binary mode and the string's own length keep NUL bytes and line ends exactly as given. An
// existing file of the same name is overwritten, so the corpus can be written again into the same
// folder.
void put(const fs::path& dir, const std::string& name, const std::string& bytes) {
  fs::create_directories(dir);
  std::ofstream(dir / name, std::ios::binary) << bytes;
}

// Low byte first: 300 gives the bytes 2C 01 00 00. Only the low 32 bits of the value are kept.
std::string le32(std::size_t value) {
  std::string out;
  for (int shift = 0; shift < 32; shift += 8) out += static_cast<char>(value >> shift);
  return out;
}

// One page below a chain of `levels` /Pages nodes.
std::string page_chain(int levels) {
  // Every node names both its parent and its child, so all object numbers are reserved first and
  // the contents set once the numbers are known. `levels` must be at least 1, since the page and
  // the catalog refer to the last and first node.
  testing::PdfBuilder b;
  const int catalog = b.reserve();
  std::vector<int> chain;
  for (int i = 0; i < levels; ++i) chain.push_back(b.reserve());
  const int font = b.add(testing::kHelvetica);
  const int content = b.add(testing::PdfBuilder::stream("BT /F1 12 Tf 72 700 Td (leaf) Tj ET"));
  const int page = b.add(fmt::format("<< /Type /Page /Parent {} 0 R /Resources << /Font << /F1 {} 0 R >> >> "
                                     "/Contents {} 0 R >>", chain.back(), font, content));
  // The first node has no parent and the last one has the page as its child. With three levels the
  // chain runs from node 0 through 1 and 2 to the page. Each count is 1 because a single page lies
  // below every node.
  for (int i = 0; i < levels; ++i)
    b.set(chain[i], fmt::format("<< /Type /Pages {} /Kids [{} 0 R] /Count 1 >>",
                                i == 0 ? std::string() : fmt::format("/Parent {} 0 R", chain[i - 1]),
                                i + 1 < levels ? chain[i + 1] : page));
  b.set(catalog, fmt::format("<< /Type /Catalog /Pages {} 0 R >>", chain.front()));
  return b.build(catalog);
}

std::vector<std::string> pdfs() {
  // In a TJ array a negative number widens the gap: -250 at 12 points moves the next string 3
  // points to the right, which separates the two words without a space character.
  const std::string text = "BT /F1 12 Tf 72 700 Td (Quarterly report) Tj 0 -14 Td [(glacier)-250(survey)] TJ ET";
  return {
      worker::testing::make_pdf({"Hello from page one", "Second page"}),
      testing::make_pdf({text, "", "BT /F1 12 Tf (page three) ' ET"}),
      testing::make_pdf({text}, testing::kHelvetica, "/Filter /FlateDecode"),
      testing::make_many_pages(3, "BT /F1 10 Tf 12 TL (a) Tj T* (b) Tj ET"),
      page_chain(70),  // past the page-tree depth bound
      // A composite font whose text only its embedded program gives.
      testing::CompositeTrueTypePage{
          testing::truetype::program(testing::truetype::cmap({{{3, 1}, testing::truetype::format4({{0x41, 0x5A, 1, {}}})},
                                                              {{3, 10}, testing::truetype::format12({{0x61, 0x7A, 40}})}}),
                                     80),
          "0042000100410000", "", "", "/Identity-H", false}
          .build(),
      // A simple font whose codes only its embedded CFF program's encoding explains.
      testing::cff::font_page(testing::cff::Program().build(), "\\014\\015A", "", "/Type1C", false),
  };
}

// Bodies only; docx_xml puts the document element around them. They cover an empty paragraph, tabs
// and breaks, character references, a paragraph nested in a text box, and deleted text.
std::vector<std::string> docx_bodies() {
  return {
      "<w:p><w:r><w:t>Quarterly report</w:t></w:r></w:p><w:p/><w:p><w:r><w:t>Second</w:t></w:r></w:p>",
      "<w:p><w:r><w:t>a</w:t><w:tab/><w:t>b</w:t><w:br/><w:t xml:space=\"preserve\"> A &amp; B &#67;</w:t></w:r></w:p>",
      "<w:p><w:pPr><w:jc w:val=\"left\"/></w:pPr><w:r><w:drawing><w:txbxContent><w:p><w:r><w:t>box</w:t></w:r></w:p>"
      "</w:txbxContent></w:drawing></w:r><w:del><w:r><w:delText>gone</w:delText></w:r></w:del></w:p>",
  };
}

// The root declares the `w` prefix, without which the tags in the bodies would be unbound names to
// a namespace-aware parser.
std::string docx_xml(const std::string& body) {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>"
         "<w:document xmlns:w=\"http://schemas.openxmlformats.org/wordprocessingml/2006/main\"><w:body>" +
         body + "</w:body></w:document>";
}

std::vector<std::string> docxs() {
  return {
      worker::testing::make_docx({"Quarterly report", "", "Second paragraph"}),
      worker::testing::make_docx({"a</w:t><w:tab/><w:t>b", "x<w:br/>y", "A &amp; B &#67;"}),
  };
}

std::string response_json(ExtractionFormat format) {
  ExtractionResponse response;
  // The response_reader target builds its request with this same digest, so the answer belongs to
  // that request.
  response.input_sha256 = sha256_hex("");
  const bool pdf = format == ExtractionFormat::kPdf;
  // The positions 1 and 3 leave a gap, so the reader also meets locations that do not follow one
  // another. The unit is a page for PDF and a paragraph for DOCX.
  response.outcome = Extracted{{{"Hello", {pdf ? "page" : "paragraph", 1}}, {"World", {pdf ? "page" : "paragraph", 3}}}};
  return protocol::serialize_extraction_response(response);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s OUTPUT-FOLDER\n", argv[0]);
    return 2;
  }
  const fs::path out = argv[1];
  // Five bytes in all. The NUL is built by count because a string made from a plain literal would
  // end at it.
  const std::string nul_junk = std::string(1, '\0') + "junk";

  int n = 0;
  for (const std::string& pdf : pdfs()) {
    // The counter moves on only in the second call, so a document has the same name in both
    // folders. The names follow the order of the list: the deep page chain is pdf-4.
    put(out / "pdf_extractor", fmt::format("pdf-{}", n), pdf);
    put(out / "request_reader", fmt::format("pdf-{}", n++), worker::testing::request_stream(ExtractionFormat::kPdf, pdf));
  }
  n = 0;
  for (const std::string& docx : docxs()) {
    // The leading zero byte tells the docx_extractor target to take the rest as a finished
    // archive.
    put(out / "docx_extractor", fmt::format("docx-{}", n), std::string(1, '\0') + docx);
    put(out / "request_reader", fmt::format("docx-{}", n++), worker::testing::request_stream(ExtractionFormat::kDocx, docx));
  }
  n = 0;
  // A first byte other than 0 makes the target wrap the XML into an archive itself, so these seeds
  // are bare document parts.
  for (const std::string& body : docx_bodies()) put(out / "docx_extractor", fmt::format("xml-{}", n++), "\1" + docx_xml(body));
  // A header followed by a NUL and more, inside its frame.
  const std::string document = worker::testing::make_docx({"x"});
  const std::string header =
      protocol::serialize_request_header(worker::testing::header_for(ExtractionFormat::kDocx, document)) + nul_junk;
  // The length counts the junk, so the NUL lies inside the header's frame and the document still
  // starts where the frame ends.
  put(out / "request_reader", "header-nul", le32(header.size()) + header + document);

  for (const ExtractionFormat format : {ExtractionFormat::kPdf, ExtractionFormat::kDocx}) {
    // The target looks at the lowest bit of the first byte: 0 stands for PDF, 1 for DOCX.
    const char selector = format == ExtractionFormat::kPdf ? '\0' : '\1';
    const std::string text = response_json(format);
    const std::string name(protocol::format_name(format));
    put(out / "response_reader", name, selector + le32(text.size()) + text);
    // The 5 is the size of nul_junk; without it the extra bytes would fall after the frame instead
    // of inside it.
    put(out / "response_reader", name + "-nul", selector + le32(text.size() + 5) + text + nul_junk);
    ExtractionResponse rejected{1, sha256_hex(""), Rejected{"invalid, encrypted, or over-limit PDF"}};
    const std::string refusal = protocol::serialize_extraction_response(rejected);
    put(out / "response_reader", name + "-rejected", selector + le32(refusal.size()) + refusal);
    // The JSON target parses its whole input, so the text goes in without selector or length.
    put(out / "json_reader", name + "-response", text);
  }
  // Cuts the junk off again, which leaves the plain request header.
  put(out / "json_reader", "request", header.substr(0, header.size() - nul_junk.size()));
  // A complete object followed by a NUL: the target aborts if the parser ever accepts such a text.
  put(out / "json_reader", "nul", "{\"a\":1}" + nul_junk);
  put(out / "json_reader", "values", R"([null,true,false,-0,768,768.0,7.68e2,18446744073709551616,"\u00e9\ud83d\ude00",{"a":{"a":[]}}])");
  // Twenty nested arrays go past the depth cap of 16 that the json_reader target sets.
  put(out / "json_reader", "deep", std::string(20, '[') + std::string(20, ']'));

  namespace img = trovex::media::testing;
  put(out / "image_decoder", "jpeg", img::make_jpeg(24, 16, false, img::exif_block(6)));
  put(out / "image_decoder", "jpeg-grey", img::make_jpeg(17, 9, true));
  put(out / "image_decoder", "png", img::make_png(12, 8, 4, true, false, img::exif_block(3, true)));
  put(out / "image_decoder", "png-palette", img::make_png(9, 5, 1, false, true));
  put(out / "image_decoder", "webp", img::make_webp(16, 8, true));
  put(out / "image_decoder", "webp-exif", img::make_webp_with_exif(8, 8, img::exif_block(8)));
  put(out / "image_decoder", "webp-animated", img::make_animated_webp(8, 6));
  put(out / "image_decoder", "bmp24", img::make_bmp24(5, 3));
  // The explicit length is needed because the pixel bytes contain NULs; the same holds for the two
  // run-length seeds that follow.
  put(out / "image_decoder", "bmp8", img::make_bmp8(3, -2, 4, std::string("\x00\x01\x02\x00\x03\x02\x01\x00", 8)));
  put(out / "image_decoder", "bmp-rle8",
      img::make_bmp8(5, 2, 4, std::string("\x02\x02\x00\x03\x01\x02\x03\x00\x00\x00\x05\x01\x00\x01", 14), 1));
  put(out / "image_decoder", "bmp-rle4", img::make_bmp8(6, 2, 4, std::string("\x04\x12\x00\x03\x12\x30\x00\x01", 8), 2));
  // The target hands its raw input to the EXIF reader before trying it as an image, so a bare
  // block is a useful seed too.
  put(out / "image_decoder", "exif", img::exif_block(5));

  // Worker lines: a handshake, a unit vector, windows.
  put(out / "worker_answer", "handshake",
      R"({"ready":true,"model":"google/embeddinggemma-2","dimensions":768,"device":"gpu","threads":2,)"
      R"("runtime":"b11461-no-logits-v1","media_supported":true,"role":"query","context_tokens":512})");
  std::string vector = R"({"device":"cpu","ok":true,"vectors":[[1)";
  // A 1 and 767 zeros make 768 values of unit length. Every seventh zero is written as 0.0, so
  // both spellings of a number occur.
  for (int i = 1; i < 768; ++i) vector += i % 7 == 0 ? ",0.0" : ",0";
  put(out / "worker_answer", "vector", vector + "]]}");
  // The second window is empty and starts where the first one ends, so its start and end are both
  // 2.
  put(out / "worker_answer", "windows",
      R"({"ok":true,"windows":[{"text":"ab","start_byte":0,"end_byte":2},{"text":"","start_byte":2,"end_byte":2}]})");
  return 0;
}
