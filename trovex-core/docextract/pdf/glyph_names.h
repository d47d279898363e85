// Glyph names to Unicode (Adobe Glyph List rules) and the base encodings of
// simple fonts.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace trovex::pdf {

// The UTF-8 text a glyph name stands for, empty when it names nothing known:
// the part before the first "." is split at "_" into components, each looked
// up in the glyph list or read as uniXXXX[XXXX...] or uXXXX[XX].
std::string glyph_name_to_utf8(std::string_view name);

// kSymbol and kZapfDingbats are the built-in encodings of those two
// standard fonts, which their files need not state.
enum class BaseEncoding { kStandard, kWinAnsi, kMacRoman, kSymbol, kZapfDingbats };

// The Unicode value of a code in a base encoding, 0 where it is undefined.
char32_t base_encoding_unicode(BaseEncoding encoding, std::uint8_t code);

// The advance width (1/1000 em) of a code in the Symbol or ZapfDingbats font
// through its built-in encoding, 0 where unknown (and for other encodings).
unsigned builtin_font_width(BaseEncoding encoding, std::uint8_t code);

}  // namespace trovex::pdf
