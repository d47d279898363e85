#include "trovex-core/docextract/pdf/font.h"

#include <cctype>
#include <cmath>
#include <stdexcept>

#include "base/text.h"
#include "trovex-core/docextract/pdf/cff_encoding.h"
#include "trovex-core/docextract/pdf/flate_filter.h"
#include "trovex-core/docextract/pdf/glyph_names.h"
#include "trovex-core/docextract/pdf/lexer.h"
#include "trovex-core/docextract/pdf/stream_data.h"
#include "trovex-core/docextract/pdf/truetype_cmap.h"

namespace trovex::pdf {
namespace {

double number_or(QPDFObjectHandle h, double fallback) {
  return h.isNumber() ? h.getNumericValue() : fallback;
}

// A number read as an integer clamped to [low, high]; what is not a finite
// number reads as `low`, so no conversion leaves the range of int.
int clamped_int(double v, int low, int high) {
  if (!(v >= low)) return low;
  if (v > high) return high;
  return static_cast<int>(v);
}

bool name_is(QPDFObjectHandle h, const char* name) { return h.isName() && h.getName() == name; }

// Glyph names of the built-in encoding of an embedded Type 1 font program:
// its clear-text part holds "dup <code> /<name> put" lines.
std::array<std::string, 256> builtin_type1_encoding(QPDFObjectHandle descriptor, bool& found) {
  std::array<std::string, 256> names;
  found = false;
  if (!descriptor.isDictionary()) return names;
  QPDFObjectHandle file = descriptor.getKey("/FontFile");
  if (!file.isStream()) return names;
  // The encoding stands in the clear-text part, which ends at "eexec": the
  // encrypted rest is never decoded.
  auto data = read_stream_through(file, "eexec");
  if (!data) return names;
  std::string_view text = *data;
  std::size_t eexec = text.find("eexec");
  if (eexec != std::string_view::npos) text = text.substr(0, eexec);
  std::size_t enc = text.find("/Encoding");
  if (enc == std::string_view::npos) return names;
  text = text.substr(enc);
  Lexer lexer(text);
  Token tok;
  std::vector<Token> window;
  while (lexer.next(tok)) {
    if (tok.kind == TokenKind::kKeyword && (tok.text == "def" || tok.text == "readonly")) {
      if (found) break;
      continue;
    }
    window.push_back(tok);
    if (window.size() > 4) window.erase(window.begin());
    if (window.size() == 4 && window[0].kind == TokenKind::kKeyword && window[0].text == "dup" &&
        window[1].kind == TokenKind::kNumber && window[2].kind == TokenKind::kName &&
        window[3].kind == TokenKind::kKeyword && window[3].text == "put") {
      double code = window[1].number;
      if (code >= 0 && code < 256) {
        names[static_cast<int>(code)] = window[2].text;
        found = true;
      }
      window.clear();
    }
  }
  return names;
}

std::optional<CMap> read_cmap(QPDFObjectHandle stream) {
  if (!stream.isStream()) return std::nullopt;
  // An unreadable CMap leaves the codes to the encoding; a stream over the
  // cap is caught by the page through the limit flag.
  auto data = read_stream(stream);
  if (!data) return std::nullopt;
  return CMap::parse(*data);
}

// The data of a stream that only helps the text along (a font program, a
// glyph map), or its first `head` bytes: one over the cap is left unused
// rather than failing the page.
std::string optional_stream(QPDFObjectHandle stream, std::size_t head = SIZE_MAX) {
  if (!stream.isStream()) return {};
  const bool over_before = stream_limit_hit();
  auto data = read_stream_head(stream, head);
  if (!data) {
    if (!over_before) reset_stream_limit_flag();
    return {};
  }
  return std::move(*data);
}

// Bitmap fonts of TeX drivers name glyphs after their codes ("a68" is code
// 68): such a name reads as the Latin-1 character of its number.
std::string code_named_glyph(std::string_view name) {
  std::size_t letters = 0;
  while (letters < name.size() && letters < 2 && std::isalpha(static_cast<unsigned char>(name[letters]))) ++letters;
  std::string_view digits = name.substr(letters);
  if (letters == 0 || digits.size() < 2 || digits.size() > 3) return {};
  unsigned v = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return {};
    v = v * 10 + static_cast<unsigned>(c - '0');
  }
  if (v < 33 || v > 255 || (v >= 127 && v < 160)) return {};
  std::string out;
  append_utf8(out, v);
  return out;
}

// Advance widths (1/1000 em) of ASCII in the standard fonts, for files that
// name them without /Widths; bold and italic faces differ little.
constexpr short kHelveticaWidths[95] = {
    278, 278, 355, 556, 556, 889, 667, 191, 333, 333, 389, 584, 278, 333, 278, 278, 556, 556, 556, 556,
    556, 556, 556, 556, 556, 556, 278, 278, 584, 584, 584, 556, 1015, 667, 667, 722, 722, 667, 611, 778,
    722, 278, 500, 667, 556, 833, 722, 778, 667, 778, 722, 667, 611, 722, 667, 944, 667, 667, 611, 278,
    278, 278, 469, 556, 333, 556, 556, 500, 556, 556, 278, 556, 556, 222, 222, 500, 222, 833, 556, 556,
    556, 556, 333, 500, 278, 556, 500, 722, 500, 500, 500, 334, 260, 334, 584};
constexpr short kTimesWidths[95] = {
    250, 333, 408, 500, 500, 833, 778, 180, 333, 333, 500, 564, 250, 333, 250, 278, 500, 500, 500, 500,
    500, 500, 500, 500, 500, 500, 278, 278, 564, 564, 564, 444, 921, 722, 667, 667, 722, 611, 556, 722,
    722, 333, 389, 722, 611, 889, 722, 722, 556, 722, 667, 556, 611, 722, 722, 944, 722, 722, 611, 333,
    278, 333, 469, 500, 333, 444, 500, 444, 500, 444, 333, 500, 500, 278, 278, 500, 278, 778, 500, 500,
    500, 500, 333, 389, 278, 500, 500, 722, 500, 500, 444, 480, 200, 480, 541};

// Control characters carry no text; ligatures read as their letters.
std::string clean_text(std::string text) {
  std::string out;
  std::size_t pos = 0;
  while (pos < text.size()) {
    auto scalar = next_scalar(text, pos);
    if (!scalar) {
      ++pos;
      continue;
    }
    char32_t u = *scalar;
    if (u < 0x20 || (u >= 0x7F && u < 0xA0)) continue;
    switch (u) {
      case 0xFB00: out += "ff"; continue;
      case 0xFB01: out += "fi"; continue;
      case 0xFB02: out += "fl"; continue;
      case 0xFB03: out += "ffi"; continue;
      case 0xFB04: out += "ffl"; continue;
      case 0xFB05: case 0xFB06: out += "st"; continue;
      default: append_utf8(out, u);
    }
  }
  return out;
}

// The built-in encoding of a standard font named by /BaseFont: Symbol and
// ZapfDingbats (under their usual substitutes' names too) have their own,
// every other font the standard one.
BaseEncoding standard_font_encoding(QPDFObjectHandle font) {
  QPDFObjectHandle base_font = font.getKey("/BaseFont");
  const std::string name = base_font.isName() ? base_font.getName().substr(1) : "";
  std::string_view face = name;
  // A subset's name starts with six capitals and "+".
  if (face.size() > 7 && face[6] == '+') face.remove_prefix(7);
  face = face.substr(0, face.find_first_of(",-"));
  if (face == "Symbol" || face == "SymbolMT" || face == "StandardSymL" || face == "StandardSymbolsPS")
    return BaseEncoding::kSymbol;
  if (face == "ZapfDingbats" || face == "ZapfDingbatsITC" || face == "Dingbats" || face == "D050000L")
    return BaseEncoding::kZapfDingbats;
  return BaseEncoding::kStandard;
}

// PDFDocEncoding where it differs from Latin-1: codes 0x18-0x1F and 0x80-0xA0.
constexpr char16_t kPdfDocLow[8] = {0x02D8, 0x02C7, 0x02C6, 0x02D9, 0x02DD, 0x02DB, 0x02DA, 0x02DC};
constexpr char16_t kPdfDocHigh[33] = {
    0x2022, 0x2020, 0x2021, 0x2026, 0x2014, 0x2013, 0x0192, 0x2044, 0x2039, 0x203A, 0x2212,
    0x2030, 0x201E, 0x201C, 0x201D, 0x2018, 0x2019, 0x201A, 0x2122, 0xFB01, 0xFB02, 0x0141,
    0x0152, 0x0160, 0x0178, 0x017D, 0x0131, 0x0142, 0x0153, 0x0161, 0x017E, 0x0000, 0x20AC};

}  // namespace

std::string pdf_text_string(std::string_view bytes) {
  if (bytes.size() >= 2 && static_cast<unsigned char>(bytes[0]) == 0xFE && static_cast<unsigned char>(bytes[1]) == 0xFF)
    return clean_text(utf16be_to_utf8(bytes.substr(2)));
  if (bytes.starts_with("\xEF\xBB\xBF")) return clean_text(lossy_utf8(bytes.substr(3)));
  std::string out;
  for (unsigned char c : bytes) {
    char32_t u = c;
    if (c >= 0x18 && c <= 0x1F) u = kPdfDocLow[c - 0x18];
    else if (c >= 0x80 && c <= 0xA0) u = kPdfDocHigh[c - 0x80];
    if (u) append_utf8(out, u);
  }
  return clean_text(std::move(out));
}

std::shared_ptr<Font> Font::load(QPDFObjectHandle font) {
  auto f = std::make_shared<Font>();
  if (!font.isDictionary()) {
    for (int c = 0; c < 256; ++c) {
      char32_t u = base_encoding_unicode(BaseEncoding::kStandard, static_cast<std::uint8_t>(c));
      if (u) append_utf8(f->simple_text_[c], u);
      f->simple_width_[c] = 0.5;
    }
    return f;
  }
  QPDFObjectHandle subtype = font.getKey("/Subtype");
  std::string sub = subtype.isName() ? subtype.getName() : "";
  if (sub == "/Type0") f->load_composite(font);
  else f->load_simple(font, sub);
  return f;
}

void Font::load_simple(QPDFObjectHandle font, const std::string& subtype) {
  // Base encoding: the named one, else the font program's own, else the
  // usual default of the font type.
  BaseEncoding base = subtype == "/TrueType" ? BaseEncoding::kWinAnsi : BaseEncoding::kStandard;
  std::array<std::string, 256> names;  // glyph names that override the base
  QPDFObjectHandle descriptor = font.getKey("/FontDescriptor");
  QPDFObjectHandle encoding = font.getKey("/Encoding");
  QPDFObjectHandle base_name = encoding;
  if (encoding.isDictionary()) base_name = encoding.getKey("/BaseEncoding");
  if (name_is(base_name, "/WinAnsiEncoding")) {
    base = BaseEncoding::kWinAnsi;
  } else if (name_is(base_name, "/MacRomanEncoding")) {
    base = BaseEncoding::kMacRoman;
  } else if (name_is(base_name, "/StandardEncoding")) {
    base = BaseEncoding::kStandard;
  } else if (subtype == "/Type1" || subtype == "/MMType1") {
    bool found = false;
    names = builtin_type1_encoding(descriptor, found);
    // A bare CFF program states its encoding in its own tables.
    if (QPDFObjectHandle file; !found && descriptor.isDictionary() && (file = descriptor.getKey("/FontFile3")).isStream())
      names = cff_builtin_encoding([&](std::size_t size) { return optional_stream(file, size); });
    base = standard_font_encoding(font);
  } else if (subtype == "/TrueType" && encoding.isNull()) {
    if (BaseEncoding builtin = standard_font_encoding(font); builtin != BaseEncoding::kStandard) base = builtin;
  }
  if (encoding.isDictionary()) {
    QPDFObjectHandle diffs = encoding.getKey("/Differences");
    if (diffs.isArray()) {
      int code = 0;
      for (QPDFObjectHandle item : diffs.aitems()) {
        if (item.isNumber()) {
          code = clamped_int(item.getNumericValue(), -65536, 65536);
        } else if (item.isName()) {
          if (code >= 0 && code < 256) names[code] = item.getName().substr(1);
          ++code;
        }
      }
    }
  }
  for (int c = 0; c < 256; ++c) {
    if (!names[c].empty()) {
      simple_text_[c] = glyph_name_to_utf8(names[c]);
      if (simple_text_[c].empty()) simple_text_[c] = code_named_glyph(names[c]);
    } else {
      char32_t u = base_encoding_unicode(base, static_cast<std::uint8_t>(c));
      if (u) append_utf8(simple_text_[c], u);
    }
  }
  if (auto cmap = read_cmap(font.getKey("/ToUnicode"))) {
    for (int c = 0; c < 256; ++c)
      if (auto u = cmap->unicode(static_cast<std::uint32_t>(c))) simple_text_[c] = *u;
  }
  for (auto& t : simple_text_) t = clean_text(std::move(t));

  // Widths: glyph space is 1/1000 of text space except in Type3 fonts.
  double scale = 0.001;
  if (subtype == "/Type3") {
    QPDFObjectHandle matrix = font.getKey("/FontMatrix");
    if (matrix.isArray() && matrix.getArrayNItems() == 6) {
      scale = std::abs(number_or(matrix.getArrayItem(0), 0.001));
      double d = std::abs(number_or(matrix.getArrayItem(3), 0.001));
      // The em of a Type3 font is its bounding box height in text space.
      double em = d * 1000.0;
      QPDFObjectHandle bbox = font.getKey("/FontBBox");
      if (bbox.isArray() && bbox.getArrayNItems() == 4) {
        double h = std::abs(number_or(bbox.getArrayItem(3), 0) - number_or(bbox.getArrayItem(1), 0)) * d;
        if (h > 0) em = h;
      }
      size_scale_ = std::clamp(em, 0.01, 100.0);
    }
  }
  double missing = 0;
  if (descriptor.isDictionary()) missing = number_or(descriptor.getKey("/MissingWidth"), 0);
  // Without widths (the standard fonts of old files) an average advance.
  double fallback = missing > 0 ? missing * scale : 0.5;
  simple_width_.fill(fallback);
  if (!font.getKey("/Widths").isArray() && missing <= 0) {
    QPDFObjectHandle base_font = font.getKey("/BaseFont");
    const std::string face = base_font.isName() ? base_font.getName() : "";
    const short* table = nullptr;
    if (const BaseEncoding builtin = standard_font_encoding(font); builtin != BaseEncoding::kStandard) {
      for (int c = 0; c < 256; ++c)
        if (unsigned w = builtin_font_width(builtin, static_cast<std::uint8_t>(c))) simple_width_[c] = w * 0.001;
    } else if (face.find("Courier") != std::string::npos) simple_width_.fill(0.6);
    else if (face.find("Helvetica") != std::string::npos || face.find("Arial") != std::string::npos) table = kHelveticaWidths;
    else if (face.find("Times") != std::string::npos) table = kTimesWidths;
    if (table) {
      for (int c = 0; c < 256; ++c) {
        const std::string& t = simple_text_[c];
        if (t.size() == 1 && t[0] >= 0x20 && t[0] < 0x7F) simple_width_[c] = table[t[0] - 0x20] * 0.001;
      }
    }
  }
  QPDFObjectHandle widths = font.getKey("/Widths");
  if (widths.isArray()) {
    int first = clamped_int(number_or(font.getKey("/FirstChar"), 0), -65536, 65536);
    int n = widths.getArrayNItems();
    for (int i = 0; i < n; ++i) {
      int code = first + i;
      if (code < 0 || code > 255) continue;
      simple_width_[code] = number_or(widths.getArrayItem(i), missing) * scale;
    }
  }
}

void Font::load_composite(QPDFObjectHandle font) {
  composite_ = true;
  QPDFObjectHandle encoding = font.getKey("/Encoding");
  if (encoding.isStream()) {
    encoding_ = read_cmap(encoding).value_or(CMap::identity());
    if (!encoding_.has_codespace()) encoding_ = CMap::identity();
  } else {
    encoding_ = CMap::identity();
    if (encoding.isName()) {
      const std::string name = encoding.getName();
      codes_are_utf16_ = name.find("UCS2") != std::string::npos || name.find("UTF16") != std::string::npos;
    }
  }
  if (auto cmap = read_cmap(font.getKey("/ToUnicode"))) to_unicode_ = std::move(*cmap);

  QPDFObjectHandle descendants = font.getKey("/DescendantFonts");
  QPDFObjectHandle cid_font = descendants.isArray() && descendants.getArrayNItems() > 0
                                  ? descendants.getArrayItem(0) : QPDFObjectHandle::newNull();
  if (!cid_font.isDictionary()) return;
  // The CIDs of a CMap named otherwise than Identity are not known here, so
  // they cannot be taken for glyphs.
  const bool cids_known = encoding.isStream() || name_is(encoding, "/Identity-H") || name_is(encoding, "/Identity-V");
  QPDFObjectHandle descriptor = cid_font.getKey("/FontDescriptor");
  if (cids_known && name_is(cid_font.getKey("/Subtype"), "/CIDFontType2") && descriptor.isDictionary()) {
    program_ = descriptor.getKey("/FontFile2");
    has_program_ = program_.isStream();
    cid_to_gid_ = cid_font.getKey("/CIDToGIDMap");
  }
  default_width_ = number_or(cid_font.getKey("/DW"), 1000) * 0.001;
  QPDFObjectHandle w = cid_font.getKey("/W");
  if (!w.isArray()) return;
  std::vector<QPDFObjectHandle> items = w.getArrayAsVector();
  constexpr double kMaxCid = 4294967295.0;
  for (std::size_t i = 0; i < items.size();) {
    if (!items[i].isNumber()) break;
    double first = items[i].getNumericValue();
    if (!(first >= 0 && first <= kMaxCid)) break;
    if (i + 1 < items.size() && items[i + 1].isArray()) {
      std::uint64_t cid = static_cast<std::uint64_t>(first);
      for (QPDFObjectHandle v : items[i + 1].aitems()) {
        if (cid > 0xFFFFFFFFu) break;
        cid_widths_[static_cast<std::uint32_t>(cid++)] = number_or(v, 1000) * 0.001;
      }
      i += 2;
    } else if (i + 2 < items.size() && items[i + 1].isNumber() && items[i + 2].isNumber()) {
      double last = std::min(items[i + 1].getNumericValue(), kMaxCid);
      if (last >= first)
        cid_width_ranges_.push_back({static_cast<std::uint32_t>(first), static_cast<std::uint32_t>(last),
                                     items[i + 2].getNumericValue() * 0.001});
      i += 3;
    } else {
      break;
    }
  }
  std::vector<std::pair<std::uint32_t, std::uint32_t>> spans;
  for (const WidthRange& r : cid_width_ranges_) spans.emplace_back(r.low, r.high);
  cid_width_index_.build(spans);
}

double Font::cid_width(std::uint32_t cid) const {
  if (auto it = cid_widths_.find(cid); it != cid_widths_.end()) return it->second;
  if (auto i = cid_width_index_.find(cid)) return cid_width_ranges_[*i].width;
  return default_width_;
}

void Font::read_program() const {
  program_read_ = true;
  glyph_unicode_ = truetype_glyph_unicode(optional_stream(program_));
  if (glyph_unicode_.empty() || !cid_to_gid_.isStream()) return;
  // Big-endian glyph ids indexed by CID; CIDs past the glyph ids' range
  // name no glyph.
  const std::string map = optional_stream(cid_to_gid_);
  glyph_of_cid_.resize(std::min(map.size() / 2, kTrueTypeGlyphLimit));
  for (std::size_t i = 0; i < glyph_of_cid_.size(); ++i)
    glyph_of_cid_[i] = static_cast<std::uint16_t>(static_cast<unsigned char>(map[2 * i]) << 8 |
                                                  static_cast<unsigned char>(map[2 * i + 1]));
  if (glyph_of_cid_.empty()) glyph_unicode_.clear();
}

std::string Font::program_text(std::uint32_t cid) const {
  if (!has_program_) return {};
  if (!program_read_) read_program();
  std::uint32_t glyph = cid;
  if (cid_to_gid_.isStream()) glyph = cid < glyph_of_cid_.size() ? glyph_of_cid_[cid] : 0;
  if (glyph == 0 || glyph >= glyph_unicode_.size() || glyph_unicode_[glyph] == 0) return {};
  std::string out;
  append_utf8(out, glyph_unicode_[glyph]);
  return clean_text(std::move(out));
}

void Font::decode(std::string_view bytes, std::vector<ShownGlyph>& out) const {
  if (!composite_) {
    for (unsigned char c : bytes) out.emplace_back(simple_text_[c], simple_width_[c], c == 32);
    return;
  }
  std::size_t pos = 0;
  while (pos < bytes.size()) {
    int n = encoding_.code_length(bytes.substr(pos), 2);
    if (n <= 0) n = 1;
    std::string_view code_bytes = bytes.substr(pos, n);
    pos += n;
    std::uint32_t code = 0;
    for (unsigned char b : code_bytes) code = code << 8 | b;
    ShownGlyph g;
    const std::uint32_t cid = encoding_.cid(code).value_or(0);
    g.width = cid_width(cid);
    g.word_space = n == 1 && code == 32;
    if (auto u = to_unicode_.unicode(code)) {
      g.text = clean_text(std::move(*u));
    } else if (codes_are_utf16_) {
      g.text = clean_text(utf16be_to_utf8(code_bytes));
    } else {
      g.text = program_text(cid);
    }
    out.push_back(std::move(g));
  }
}

}  // namespace trovex::pdf
