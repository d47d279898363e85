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

// The document of one letter-sized page showing `content` with font object
// `font` as /F1; `catalog` and `pages` are the numbers the caller reserved.
inline std::string one_font_page(PdfBuilder& b, int catalog, int pages, int font, const std::string& content) {
  int stream = b.add(PdfBuilder::stream(content));
  int page = b.add(fmt::format("<< /Type /Page /Parent {} 0 R /MediaBox [0 0 612 792] /Resources << /Font << /F1 {} 0 R "
                               ">> >> /Contents {} 0 R >>", pages, font, stream));
  b.set(catalog, fmt::format("<< /Type /Catalog /Pages {} 0 R >>", pages));
  b.set(pages, fmt::format("<< /Type /Pages /Kids [{} 0 R] /Count 1 >>", page));
  return b.build(catalog);
}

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

// Bare CFF font programs of one name-keyed font: the INDEXes, a Top DICT
// that places the charset, the Encoding and a CharStrings INDEX of empty
// glyphs, for simple fonts to embed as /FontFile3.
namespace cff {

// An INDEX of `entries` with offsets of `offset_size` bytes.
inline std::string index(const std::vector<std::string>& entries, unsigned offset_size = 1) {
  std::string out;
  truetype::put16(out, static_cast<std::uint32_t>(entries.size()));
  if (entries.empty()) return out;
  out += static_cast<char>(offset_size);
  std::string data;
  auto put_offset = [&](std::size_t v) {
    for (unsigned i = offset_size; i-- > 0;) out += static_cast<char>(v >> (8 * i) & 0xFF);
  };
  put_offset(1);
  for (const std::string& e : entries) {
    data += e;
    put_offset(data.size() + 1);
  }
  return out + data;
}

// A DICT integer operand in its five-byte form.
inline std::string integer(std::int32_t v) {
  std::string out = "\x1d";
  truetype::put32(out, static_cast<std::uint32_t>(v));
  return out;
}

// A format 0 charset naming glyphs 1, 2, ... by string id.
inline std::string charset(const std::vector<std::uint16_t>& sids) {
  std::string out(1, '\0');
  for (std::uint16_t sid : sids) truetype::put16(out, sid);
  return out;
}

// A format 0 Encoding giving glyphs 1, 2, ... their codes.
inline std::string encoding(const std::string& codes) {
  return std::string(1, '\0') + static_cast<char>(codes.size()) + codes;
}

// String ids of the standard strings the tests name.
inline constexpr std::uint16_t kB = 35, kFi = 109, kFl = 110, kFirstCustom = 391;

struct Program {
  // Glyphs 1-3 are "fi", the custom string "gamma" and "B"; codes 12, 13
  // and 65 show them.
  std::vector<std::string> strings{"gamma"};
  std::string charset_data = charset({kFi, kFirstCustom, kB});
  std::string encoding_data = encoding("\x0c\x0d\x41");
  // A predefined charset or encoding (0-2) in place of the data above.
  int charset_id = -1, encoding_id = -1;
  std::uint32_t glyphs = 4;
  std::string dict_extra{};      // Top DICT bytes after the offsets
  std::string string_index{};    // replaces the String INDEX of `strings`
  std::string char_strings{};    // replaces the CharStrings INDEX
  bool cid_keyed = false;

  std::string build() const {
    const std::string head = std::string("\x01\x00\x04\x01", 4) + index({"Test"});
    const std::string strings_part = (string_index.empty() ? index(strings) : string_index) + index({});
    // The Top DICT's size does not depend on the offsets it holds.
    auto dict = [&](std::int32_t charset_at, std::int32_t encoding_at, std::int32_t char_strings_at) {
      std::string d;
      if (cid_keyed) d += integer(kFirstCustom) + integer(kFirstCustom) + integer(0) + "\x0c\x1e";
      d += integer(charset_at) + "\x0f" + integer(encoding_at) + "\x10" + integer(char_strings_at) + "\x11";
      return d + dict_extra;
    };
    const std::size_t data_at = head.size() + index({dict(0, 0, 0)}).size() + strings_part.size();
    const std::size_t charset_at = data_at, encoding_at = charset_at + charset_data.size();
    const std::size_t char_strings_at = encoding_at + encoding_data.size();
    const std::string top = index({dict(charset_id >= 0 ? charset_id : static_cast<std::int32_t>(charset_at),
                                        encoding_id >= 0 ? encoding_id : static_cast<std::int32_t>(encoding_at),
                                        static_cast<std::int32_t>(char_strings_at))});
    const std::string glyph_index =
        char_strings.empty() ? index(std::vector<std::string>(glyphs, "\x0e"), glyphs < 60'000 ? 2 : 3) : char_strings;
    return head + top + strings_part + charset_data + encoding_data + glyph_index;
  }
};

// An OpenType program whose one table is the CFF program given.
inline std::string open_type(const std::string& cff, std::uint32_t offset = 28) {
  std::string out = "OTTO";
  truetype::put16(out, 1);
  out += std::string(6, '\0');
  out += "CFF ";
  truetype::put32(out, 0);
  truetype::put32(out, offset);
  truetype::put32(out, static_cast<std::uint32_t>(cff.size()));
  return out + cff;
}

// A page showing the literal string `shown` in a simple font embedding
// `program` as /FontFile3 of `file_subtype`, with `font_extra` keys;
// compressed unless `deflated` is false.
inline std::string font_page(const std::string& program, const std::string& shown, const std::string& font_extra = "",
                             const std::string& file_subtype = "/Type1C", bool deflated = true) {
  PdfBuilder b;
  int catalog = b.reserve(), pages = b.reserve();
  int file = b.add(deflated ? PdfBuilder::stream(deflate(program), "/Filter /FlateDecode /Subtype " + file_subtype)
                            : PdfBuilder::stream(program, "/Subtype " + file_subtype));
  int font = b.add(fmt::format("<< /Type /Font /Subtype /Type1 /BaseFont /ABCDEF+Test /FontDescriptor << /Type "
                               "/FontDescriptor /FontName /ABCDEF+Test /Flags 4 /FontFile3 {} 0 R >> {} >>",
                               file, font_extra));
  return one_font_page(b, catalog, pages, font, "BT /F1 12 Tf 72 700 Td (" + shown + ") Tj ET");
}

}  // namespace cff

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
    return one_font_page(b, catalog, pages, font, "BT /F1 12 Tf 72 700 Td <" + shown + "> Tj ET");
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
