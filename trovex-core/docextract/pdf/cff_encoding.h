// The built-in encoding of a bare CFF font program: an embedded Type 1C
// font, or the 'CFF ' table of an OpenType one. A simple font that embeds
// such a program and states no encoding means by its codes the glyphs the
// program's own Encoding gives them.
#pragma once

#include <array>
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

namespace trovex::pdf {

// A glyph name longer than this is taken for no name: names come from the
// program's string table, and a handful of codes must not copy it over and
// over.
inline constexpr std::size_t kCffGlyphNameLimit = 127;

// The glyph name of each code through the program's own Encoding (its
// charset names the glyphs), empty where it sets none. All names are empty
// when the program is not a readable CFF font, is CID-keyed (its glyphs
// have no encoding), or keeps the predefined Standard encoding, which
// needs no names. Every offset, count and string id is checked against the
// data, so no program makes the work or memory outgrow its size.
std::array<std::string, 256> cff_builtin_encoding(std::string_view program);

// The bytes first read of a program whose head is read by itself.
inline constexpr std::size_t kCffFirstRead = 4096;

// As above, for a program read in part: `read_head(n)` gives its first n
// bytes, all of it where it is shorter, and nothing where it cannot be
// read. The leading tables are read without the glyph data after them.
std::array<std::string, 256> cff_builtin_encoding(const std::function<std::string(std::size_t)>& read_head);

}  // namespace trovex::pdf
