// The characters of an embedded TrueType font program's glyphs, read from
// its 'cmap' table: the text of a composite font whose file gives no
// ToUnicode entry for a code.
#pragma once

#include <cstddef>
#include <string_view>
#include <vector>

namespace trovex::pdf {

// Glyph ids are 16-bit in the font program's own tables.
inline constexpr std::size_t kTrueTypeGlyphLimit = 65'536;
// Character-glyph pairs examined in one font program, whatever its tables
// claim; a font of all Unicode needs a fifth of it.
inline constexpr std::size_t kTrueTypeCmapWork = 1u << 20;

// The character of each glyph id (0 where the table gives none), from the
// Unicode subtables in format 4 (the BMP) and format 12 (all planes) of the
// Windows and Unicode platforms. What cannot be read soundly is left out.
std::vector<char32_t> truetype_glyph_unicode(std::string_view program);

}  // namespace trovex::pdf
