// Small documents and request streams built by the tests themselves.
#pragma once

#include <array>
#include <cstdio>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/sha256.h"
#include "trovex-core/protocol/frames.h"
#include "trovex-core/protocol/records.h"

namespace trovex::worker::testing {

// A PDF with one page per text, each drawn in Helvetica.
inline std::string make_pdf(const std::vector<std::string>& pages) {
  std::vector<std::string> objects;
  const std::size_t n = pages.size();
  std::string kids;
  // Objects 1 to 3 are the catalog, page tree and font, so page i is object 4 + 2i and its content
  // 5 + 2i. Two pages give "4 0 R 6 0 R ". The push_back order below must keep to these numbers.
  for (std::size_t i = 0; i < n; ++i) kids += std::to_string(4 + 2 * i) + " 0 R ";
  objects.push_back("<< /Type /Catalog /Pages 2 0 R >>");
  objects.push_back("<< /Type /Pages /Kids [" + kids + "] /Count " + std::to_string(n) + " >>");
  objects.push_back("<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica /Encoding /WinAnsiEncoding >>");
  for (std::size_t i = 0; i < n; ++i) {
    objects.push_back("<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Resources << /Font << /F1 3 0 R >> >> /Contents " +
                      std::to_string(5 + 2 * i) + " 0 R >>");
    // The text goes into a PDF literal string unescaped, so a backslash or an unbalanced
    // parenthesis in it would change how the string parses.
    const std::string content = "BT /F1 12 Tf 72 720 Td (" + pages[i] + ") Tj ET";
    // Length counts the content alone, not the line breaks that set it off from the stream
    // keywords.
    objects.push_back("<< /Length " + std::to_string(content.size()) + " >>\nstream\n" + content + "\nendstream");
  }
  std::string out = "%PDF-1.4\n";
  std::vector<std::size_t> offsets;
  for (std::size_t i = 0; i < objects.size(); ++i) {
    // Taken before the object is appended, so entry i is the byte position where object i + 1
    // begins.
    offsets.push_back(out.size());
    out += std::to_string(i + 1) + " 0 obj\n" + objects[i] + "\nendobj\n";
  }
  const std::size_t xref = out.size();
  // The extra one counts entry 0, the head of the free list, which a cross-reference table must
  // start with.
  out += "xref\n0 " + std::to_string(objects.size() + 1) + "\n0000000000 65535 f \n";
  for (const std::size_t offset : offsets) {
    char line[32];
    // Readers find an entry by multiplying, so each must be exactly 20 bytes: 10 digits, a space,
    // 5 digits, a space, the letter n, a space and a newline.
    std::snprintf(line, sizeof line, "%010zu 00000 n \n", offset);
    out += line;
  }
  out += "trailer\n<< /Size " + std::to_string(objects.size() + 1) + " /Root 1 0 R >>\nstartxref\n" +
         std::to_string(xref) + "\n%%EOF\n";
  return out;
}

// The reflected CRC-32 that ZIP entries carry, computed a byte at a time from a table built on the
// first call. Empty input gives 0, because the initial value and the final XOR cancel out.
inline std::uint32_t crc32(std::string_view data) {
  static const auto table = [] {
    std::array<std::uint32_t, 256> t{};
    for (std::uint32_t i = 0; i < 256; ++i) {
      std::uint32_t c = i;
      for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
      t[i] = c;
    }
    return t;
  }();
  std::uint32_t c = 0xFFFFFFFFu;
  for (const unsigned char b : data) c = table[(c ^ b) & 0xFF] ^ (c >> 8);
  return c ^ 0xFFFFFFFFu;
}

// A ZIP archive of stored (uncompressed) entries.
inline std::string make_zip(const std::vector<std::pair<std::string, std::string>>& entries) {
  // Writes the low byte first whatever the host's byte order, as ZIP requires: le32 of 0x04034b50
  // yields the bytes 50 4b 03 04.
  auto le16 = [](std::string& s, std::uint32_t v) { s += char(v & 0xFF), s += char((v >> 8) & 0xFF); };
  auto le32 = [&](std::string& s, std::uint32_t v) { le16(s, v & 0xFFFF), le16(s, v >> 16); };
  std::string out, central;
  for (const auto& [name, data] : entries) {
    // Must be read before the local header is appended, since the central record written below
    // points back to that header.
    const std::uint32_t offset = static_cast<std::uint32_t>(out.size());
    const std::uint32_t crc = crc32(data);
    const auto size = static_cast<std::uint32_t>(data.size());
    // Method 0 means stored, so the compressed and uncompressed sizes are the same number. The
    // date 0x21 is month 1, day 1 of 1980, the earliest a DOS date can hold.
    le32(out, 0x04034b50), le16(out, 20), le16(out, 0), le16(out, 0), le16(out, 0), le16(out, 0x21);
    le32(out, crc), le32(out, size), le32(out, size), le16(out, static_cast<std::uint32_t>(name.size())), le16(out, 0);
    out += name + data;
    // Repeats the CRC, sizes and name of the local header; the two copies must agree, so change
    // them together.
    le32(central, 0x02014b50), le16(central, 20), le16(central, 20), le16(central, 0), le16(central, 0);
    le16(central, 0), le16(central, 0x21), le32(central, crc), le32(central, size), le32(central, size);
    le16(central, static_cast<std::uint32_t>(name.size())), le16(central, 0), le16(central, 0), le16(central, 0);
    le16(central, 0), le32(central, 0), le32(central, offset);
    central += name;
  }
  const auto central_offset = static_cast<std::uint32_t>(out.size());
  out += central;
  le32(out, 0x06054b50), le16(out, 0), le16(out, 0);
  // The count appears twice, for this disk and for the whole archive, which are equal in a
  // single-part file.
  le16(out, static_cast<std::uint32_t>(entries.size())), le16(out, static_cast<std::uint32_t>(entries.size()));
  le32(out, static_cast<std::uint32_t>(central.size())), le32(out, central_offset), le16(out, 0);
  return out;
}

// A DOCX whose body holds one w:p per text.
inline std::string make_docx(const std::vector<std::string>& paragraphs) {
  std::string body;
  // The text is not XML-escaped, so an ampersand or a less-than sign in it would make the document
  // malformed.
  for (const auto& p : paragraphs) body += "<w:p><w:r><w:t>" + p + "</w:t></w:r></w:p>";
  const std::string document =
      "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>"
      "<w:document xmlns:w=\"http://schemas.openxmlformats.org/wordprocessingml/2006/main\"><w:body>" +
      body + "</w:body></w:document>";
  const std::string types =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?><Types xmlns=\"http://schemas.openxmlformats.org/package/2006/content-types\">"
      "<Default Extension=\"xml\" ContentType=\"application/xml\"/>"
      "<Override PartName=\"/word/document.xml\" "
      "ContentType=\"application/vnd.openxmlformats-officedocument.wordprocessingml.document.main+xml\"/></Types>";
  const std::string rels =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?><Relationships xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\">"
      "<Relationship Id=\"rId1\" Type=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships/officeDocument\" "
      "Target=\"word/document.xml\"/></Relationships>";
  return make_zip({{"[Content_Types].xml", types}, {"_rels/.rels", rels}, {"word/document.xml", document}});
}

// Size and digest come from the document itself, so the header matches its payload; a test that
// needs a mismatch has to alter the returned fields.
inline RequestHeader header_for(ExtractionFormat format, std::string_view document) {
  return RequestHeader{1, format, document.size(), sha256_hex(document)};
}

// The whole request stream the client would write.
inline std::string request_stream(ExtractionFormat format, const std::string& document) {
  protocol::StringSink sink;
  (void)protocol::write_request_frame(sink, header_for(format, document), document);
  return sink.bytes();
}

}  // namespace trovex::worker::testing
