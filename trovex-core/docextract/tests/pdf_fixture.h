// Small PDFs written byte by byte, with a correct cross-reference table.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <qpdf/Pl_Flate.hh>
#include <qpdf/Pl_String.hh>

namespace trovex::testing {

class PdfBuilder {
 public:
  // Returns the object number of the new object.
  int add(std::string body) {
    objects_.push_back(std::move(body));
    return static_cast<int>(objects_.size());
  }
  int reserve() { return add(""); }
  void set(int number, std::string body) { objects_[number - 1] = std::move(body); }

  static std::string stream(const std::string& data, const std::string& extra = "") {
    return fmt::format("<< /Length {} {} >>\nstream\n", data.size(), extra) + data + "\nendstream";
  }

  std::string build(int root) const {
    std::string out = "%PDF-1.7\n%\xE2\xE3\xCF\xD3\n";
    std::vector<std::size_t> offsets;
    for (std::size_t i = 0; i < objects_.size(); ++i) {
      offsets.push_back(out.size());
      out += fmt::format("{} 0 obj\n", i + 1) + objects_[i] + "\nendobj\n";
    }
    std::size_t xref = out.size();
    out += fmt::format("xref\n0 {}\n0000000000 65535 f \n", objects_.size() + 1);
    for (std::size_t off : offsets) out += fmt::format("{:010} 00000 n \n", off);
    out += fmt::format("trailer\n<< /Size {} /Root {} 0 R >>\nstartxref\n{}\n%%EOF\n", objects_.size() + 1, root, xref);
    return out;
  }

 private:
  std::vector<std::string> objects_;
};

inline std::string deflate(const std::string& data) {
  std::string out;
  Pl_String sink("sink", nullptr, out);
  Pl_Flate flate("deflate", &sink, Pl_Flate::a_deflate);
  flate.write(reinterpret_cast<const unsigned char*>(data.data()), data.size());
  flate.finish();
  return out;
}

inline const char* kHelvetica = "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>";

// TrueType font programs of a table directory, a glyph location table of
// `glyphs` entries and a 'cmap' table, for composite fonts to embed.
namespace truetype {

inline void put16(std::string& out, std::uint32_t v) {
  out += static_cast<char>(v >> 8 & 0xFF);
  out += static_cast<char>(v & 0xFF);
}
inline void put32(std::string& out, std::uint32_t v) {
  put16(out, v >> 16);
  put16(out, v & 0xFFFF);
}

// A segment of 16-bit codes: glyph = code + delta, or, with `glyphs`, the
// glyph listed for the code plus delta.
struct Segment {
  std::uint16_t start, end;
  std::uint16_t delta = 0;
  std::vector<std::uint16_t> glyphs;
};

// A format 4 subtable; the closing 0xFFFF segment is added.
inline std::string format4(std::vector<Segment> segments) {
  segments.push_back({0xFFFF, 0xFFFF, 1, {}});
  const auto n = static_cast<std::uint32_t>(segments.size());
  std::string ends, starts, deltas, ranges, glyphs;
  std::uint32_t listed = 0;
  for (std::uint32_t i = 0; i < n; ++i) {
    const Segment& s = segments[i];
    put16(ends, s.end);
    put16(starts, s.start);
    put16(deltas, s.delta);
    put16(ranges, s.glyphs.empty() ? 0 : 2 * (n - i) + 2 * listed);
    for (std::uint16_t g : s.glyphs) put16(glyphs, g);
    listed += static_cast<std::uint32_t>(s.glyphs.size());
  }
  std::string body = ends;
  put16(body, 0);
  body += starts + deltas + ranges + glyphs;
  std::string out;
  put16(out, 4);
  put16(out, static_cast<std::uint32_t>(14 + body.size()));
  put16(out, 0);
  put16(out, 2 * n);
  put16(out, 0);
  put16(out, 0);
  put16(out, 0);
  return out + body;
}

struct Group {
  std::uint32_t first, last, glyph;
};

// A format 12 subtable; `count` overrides the number of groups it claims.
inline std::string format12(const std::vector<Group>& groups, std::int64_t count = -1) {
  std::string out;
  put16(out, 12);
  put16(out, 0);
  put32(out, static_cast<std::uint32_t>(16 + 12 * groups.size()));
  put32(out, 0);
  put32(out, static_cast<std::uint32_t>(count < 0 ? groups.size() : count));
  for (const Group& g : groups) {
    put32(out, g.first);
    put32(out, g.last);
    put32(out, g.glyph);
  }
  return out;
}

// (platform, encoding, subtable) records of a 'cmap' table.
inline std::string cmap(const std::vector<std::pair<std::pair<int, int>, std::string>>& subtables) {
  std::string out;
  put16(out, 0);
  put16(out, static_cast<std::uint32_t>(subtables.size()));
  std::string data;
  const auto header = static_cast<std::uint32_t>(4 + 8 * subtables.size());
  for (const auto& [ids, table] : subtables) {
    put16(out, static_cast<std::uint32_t>(ids.first));
    put16(out, static_cast<std::uint32_t>(ids.second));
    put32(out, header + static_cast<std::uint32_t>(data.size()));
    data += table;
  }
  return out + data;
}

// A program of the 'cmap' table given and a 'loca' table of `glyphs` glyphs.
inline std::string program(const std::string& cmap_table, std::uint32_t glyphs) {
  const std::string loca(2 * (glyphs + 1), '\0');
  std::string out;
  put32(out, 0x00010000);
  put16(out, 2);
  put16(out, 32);
  put16(out, 1);
  put16(out, 0);
  const std::uint32_t first = 12 + 2 * 16;
  out += "cmap";
  put32(out, 0);
  put32(out, first);
  put32(out, static_cast<std::uint32_t>(cmap_table.size()));
  out += "loca";
  put32(out, 0);
  put32(out, first + static_cast<std::uint32_t>(cmap_table.size()));
  put32(out, static_cast<std::uint32_t>(loca.size()));
  return out + cmap_table + loca;
}

}  // namespace truetype

// A page showing the hex string `shown` in a composite font whose TrueType
// descendant embeds `program`, compressed unless `deflated` is false.
// `descendant_extra` and `font_extra` add keys (a /CIDToGIDMap, a
// /ToUnicode); the `objects` given to build() come first, numbered from 3
// on, for those keys to refer to.
struct CompositeTrueTypePage {
  std::string program{};
  std::string shown{};
  std::string descendant_extra{};
  std::string font_extra{};
  std::string encoding = "/Identity-H";
  bool deflated = true;

  std::string build(const std::vector<std::string>& objects = {}) const {
    PdfBuilder b;
    int catalog = b.reserve(), pages = b.reserve();
    for (const std::string& o : objects) b.add(o);
    int file = b.add(deflated ? PdfBuilder::stream(deflate(program), "/Filter /FlateDecode")
                              : PdfBuilder::stream(program));
    int font = b.add(fmt::format(
        "<< /Type /Font /Subtype /Type0 /BaseFont /Sub /Encoding {} {} /DescendantFonts [<< /Type /Font "
        "/Subtype /CIDFontType2 /BaseFont /Sub /CIDSystemInfo << /Registry (Adobe) /Ordering (Identity) "
        "/Supplement 0 >> /FontDescriptor << /Type /FontDescriptor /FontName /Sub /Flags 4 /FontFile2 {} 0 R >> "
        "{} >>] >>",
        encoding, font_extra, file, descendant_extra));
    int content = b.add(PdfBuilder::stream("BT /F1 12 Tf 72 700 Td <" + shown + "> Tj ET"));
    int page = b.add(fmt::format("<< /Type /Page /Parent {} 0 R /MediaBox [0 0 612 792] /Resources << /Font "
                                 "<< /F1 {} 0 R >> >> /Contents {} 0 R >>", pages, font, content));
    b.set(catalog, fmt::format("<< /Type /Catalog /Pages {} 0 R >>", pages));
    b.set(pages, fmt::format("<< /Type /Pages /Kids [{} 0 R] /Count 1 >>", page));
    return b.build(catalog);
  }
};

// One page per content stream, every page with font /F1 = `font`.
inline std::string make_pdf(const std::vector<std::string>& contents, const std::string& font = kHelvetica,
                            const std::string& content_extra = "") {
  PdfBuilder b;
  int catalog = b.reserve();
  int pages = b.reserve();
  int font_obj = b.add(font);
  std::string kids;
  for (const std::string& c : contents) {
    int content = b.add(PdfBuilder::stream(c, content_extra));
    int page = b.add(fmt::format(
        "<< /Type /Page /Parent {} 0 R /MediaBox [0 0 612 792] /Resources << /Font << /F1 {} 0 R >> >> "
        "/Contents {} 0 R >>",
        pages, font_obj, content));
    kids += fmt::format("{} 0 R ", page);
  }
  b.set(catalog, fmt::format("<< /Type /Catalog /Pages {} 0 R >>", pages));
  b.set(pages, fmt::format("<< /Type /Pages /Kids [{}] /Count {} >>", kids, contents.size()));
  return b.build(catalog);
}

// `count` pages sharing one content stream.
inline std::string make_many_pages(std::size_t count, const std::string& content) {
  PdfBuilder b;
  int catalog = b.reserve();
  int pages = b.reserve();
  int font = b.add(kHelvetica);
  int stream = b.add(PdfBuilder::stream(content));
  std::string kids;
  for (std::size_t i = 0; i < count; ++i) {
    int page = b.add(fmt::format(
        "<< /Type /Page /Parent {} 0 R /MediaBox [0 0 612 792] /Resources << /Font << /F1 {} 0 R >> >> "
        "/Contents {} 0 R >>", pages, font, stream));
    kids += fmt::format("{} 0 R ", page);
  }
  b.set(catalog, fmt::format("<< /Type /Catalog /Pages {} 0 R >>", pages));
  b.set(pages, fmt::format("<< /Type /Pages /Kids [{}] /Count {} >>", kids, count));
  return b.build(catalog);
}

}  // namespace trovex::testing
