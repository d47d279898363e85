/*
 * Turns glyph names and character codes of simple fonts into Unicode. A name loses its suffix and
 * is cut into components, and append_component adds the text of each to one string, or nothing
 * when it cannot read the component. The lookups by code index fixed tables chosen by the
 * encoding.
 */
#include "trovex-core/docextract/pdf/glyph_names.h"

#include <algorithm>
#include <iterator>
#include <optional>

#include "base/text.h"

namespace trovex::pdf {
namespace {

struct GlyphEntry {
  std::string_view name;
  std::uint32_t unicode;
};

// append_component runs a binary search over this table, so the included entries must stay sorted
// by name in byte order.
constexpr GlyphEntry kGlyphList[] = {
#include "trovex-core/docextract/pdf/glyph_list_data.inc"
};

#include "trovex-core/docextract/pdf/encodings_data.inc"

// Callers pass at most six digits, so the 32-bit value cannot overflow.
std::optional<std::uint32_t> parse_hex(std::string_view digits) {
  std::uint32_t v = 0;
  for (char c : digits) {
    int d;
    if (c >= '0' && c <= '9') d = c - '0';
    else if (c >= 'A' && c <= 'F') d = c - 'A' + 10;
    else if (c >= 'a' && c <= 'f') d = c - 'a' + 10;
    else return std::nullopt;
    v = v << 4 | static_cast<std::uint32_t>(d);
  }
  return v;
}

// Surrogates have no valid UTF-8 form, and six hex digits can exceed the last code point.
bool usable_scalar(std::uint32_t v) { return v <= 0x10FFFF && !(v >= 0xD800 && v <= 0xDFFF); }

void append_component(std::string& out, std::string_view part) {
  auto it = std::lower_bound(std::begin(kGlyphList), std::end(kGlyphList), part,
                             [](const GlyphEntry& e, std::string_view n) { return e.name < n; });
  if (it != std::end(kGlyphList) && it->name == part) {
    append_utf8(out, it->unicode);
    return;
  }
  if (part.size() >= 7 && part.starts_with("uni") && (part.size() - 3) % 4 == 0) {
    // Collected apart so that one bad group discards the whole component: "uni00410042" gives
    // "AB", "uni0041D800" gives nothing.
    std::string decoded;
    for (std::size_t i = 3; i < part.size(); i += 4) {
      auto v = parse_hex(part.substr(i, 4));
      if (!v || !usable_scalar(*v)) return;
      append_utf8(decoded, *v);
    }
    out += decoded;
    return;
  }
  // Four to six digits after the "u". A malformed "uni004" also gets here and fails on its "n".
  if (part.size() >= 5 && part.size() <= 7 && part[0] == 'u') {
    auto v = parse_hex(part.substr(1));
    if (v && usable_scalar(*v)) append_utf8(out, *v);
  }
}

}  // namespace

std::string glyph_name_to_utf8(std::string_view name) {
  // A name that starts with the point, such as ".notdef", becomes empty here and yields no text.
  name = name.substr(0, name.find('.'));
  std::string out;
  while (!name.empty()) {
    std::size_t cut = name.find('_');
    append_component(out, name.substr(0, cut));
    if (cut == std::string_view::npos) break;
    name.remove_prefix(cut + 1);
  }
  return out;
}

char32_t base_encoding_unicode(BaseEncoding encoding, std::uint8_t code) {
  switch (encoding) {
    case BaseEncoding::kStandard: return kStandardEncoding[code];
    case BaseEncoding::kWinAnsi: return kWinAnsiEncoding[code];
    case BaseEncoding::kMacRoman: return kMacRomanEncoding[code];
    case BaseEncoding::kSymbol: return kSymbolEncoding[code];
    case BaseEncoding::kZapfDingbats: return kZapfDingbatsEncoding[code];
  }
  return 0;
}

unsigned builtin_font_width(BaseEncoding encoding, std::uint8_t code) {
  switch (encoding) {
    case BaseEncoding::kSymbol: return kSymbolWidths[code];
    case BaseEncoding::kZapfDingbats: return kZapfDingbatsWidths[code];
    default: return 0;
  }
}

}  // namespace trovex::pdf
