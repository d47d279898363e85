#include "trovex-core/docextract/pdf/truetype_cmap.h"

#include <algorithm>
#include <cstdint>

namespace trovex::pdf {
namespace {

// Big-endian fields of a font program; every read is checked with has().
class Bytes {
 public:
  explicit Bytes(std::string_view data) : data_(data) {}
  bool has(std::uint64_t offset, std::uint64_t size) const {
    return offset <= data_.size() && size <= data_.size() - offset;
  }
  std::uint16_t u16(std::uint64_t at) const {
    return static_cast<std::uint16_t>(byte(at) << 8 | byte(at + 1));
  }
  std::uint32_t u32(std::uint64_t at) const {
    return static_cast<std::uint32_t>(u16(at)) << 16 | u16(at + 2);
  }
  Bytes from(std::uint64_t offset) const { return Bytes(data_.substr(offset)); }
  std::size_t size() const { return data_.size(); }

 private:
  unsigned byte(std::uint64_t at) const { return static_cast<unsigned char>(data_[at]); }
  std::string_view data_;
};

// Blocks whose characters repeat others as compatibility forms: radicals,
// compatibility ideographs, presentation forms, private use.
bool compatibility_form(char32_t u) {
  return (u >= 0x2E80 && u <= 0x2FDF) || (u >= 0xE000 && u <= 0xFAFF) || (u >= 0xFB00 && u <= 0xFDFF) ||
         (u >= 0xFE30 && u <= 0xFE4F) || (u >= 0xFE70 && u <= 0xFEFF) || (u >= 0x2F800 && u <= 0x2FA1F) ||
         u >= 0xF0000;
}

class GlyphMap {
 public:
  // A glyph id past half the program's size is no glyph of it: each glyph
  // takes at least a two-byte entry in the glyph location table. So the map
  // never outgrows twice the program, which the page's work has paid for.
  explicit GlyphMap(std::size_t program_size)
      : limit_(std::min(kTrueTypeGlyphLimit, program_size / 2)) {}

  std::size_t limit() const { return limit_; }
  // False once the work allowed for the program is spent.
  bool spend() {
    if (work_ == 0) return false;
    --work_;
    return true;
  }

  // Several characters may share one glyph (a space and a no-break space,
  // an ideograph and its radical or compatibility form). The text takes
  // the character outside the compatibility blocks, then the lowest: the
  // plain form is the one a reader searches for, and the choice does not
  // depend on the order of the subtables.
  void add(char32_t u, std::uint32_t glyph) {
    if (glyph == 0 || glyph >= limit_) return;  // glyph 0 draws no character
    if (u < 0x20 || (u >= 0x7F && u < 0xA0) || (u >= 0xD800 && u <= 0xDFFF) || u > 0x10FFFF) return;
    if ((u & 0xFFFE) == 0xFFFE) return;
    if (glyph >= chars_.size()) chars_.resize(glyph + 1, 0);
    char32_t& slot = chars_[glyph];
    if (slot == 0 || compatibility_form(slot) > compatibility_form(u) ||
        (compatibility_form(slot) == compatibility_form(u) && u < slot))
      slot = u;
  }

  std::vector<char32_t> take() { return std::move(chars_); }

 private:
  std::size_t limit_;
  std::size_t work_ = kTrueTypeCmapWork;
  std::vector<char32_t> chars_;
};

// Segments of 16-bit codes, by ascending end code: the first segment whose
// end is not below a code holds it. The walk visits each code once, so
// overlapping or repeated segments add no work; each segment counts as
// work too, as many subtables of segments that hold no code would
// otherwise cost what they claim.
void read_format4(Bytes sub, GlyphMap& map) {
  if (!sub.has(0, 14)) return;
  const std::uint32_t seg_x2 = sub.u16(6) & ~1u;
  const std::uint64_t ends = 14, starts = ends + seg_x2 + 2, deltas = starts + seg_x2, ranges = deltas + seg_x2;
  if (!sub.has(ranges, seg_x2)) return;
  std::uint32_t next = 0;  // codes below are taken
  for (std::uint32_t i = 0; i < seg_x2 / 2 && next <= 0xFFFF; ++i) {
    if (!map.spend()) return;
    const std::uint32_t end = sub.u16(ends + 2 * i), start = sub.u16(starts + 2 * i);
    if (end < next) continue;
    const std::uint16_t delta = sub.u16(deltas + 2 * i);
    const std::uint64_t range_at = ranges + 2 * i;
    const std::uint16_t range_offset = sub.u16(range_at);
    for (std::uint32_t c = std::max(start, next); c <= end && c < 0xFFFF; ++c) {
      if (!map.spend()) return;
      std::uint32_t glyph = c;
      if (range_offset != 0) {
        const std::uint64_t at = range_at + range_offset + 2ull * (c - start);
        if (!sub.has(at, 2)) continue;
        glyph = sub.u16(at);
        if (glyph == 0) continue;
      }
      map.add(c, (glyph + delta) & 0xFFFF);
    }
    next = end + 1;
  }
}

// Groups of consecutive characters on consecutive glyphs. Only the part
// of a group that lands on glyph ids of the program is walked, so a group
// of four billion characters costs what its glyphs do.
void read_format12(Bytes sub, GlyphMap& map) {
  if (!sub.has(0, 16)) return;
  const std::uint64_t groups = std::min<std::uint64_t>(sub.u32(12), (sub.size() - 16) / 12);
  for (std::uint64_t k = 0; k < groups; ++k) {
    if (!map.spend()) return;
    const std::uint64_t at = 16 + 12 * k;
    const std::uint32_t first = sub.u32(at), last = std::min<std::uint32_t>(sub.u32(at + 4), 0x10FFFF);
    const std::uint32_t glyph = sub.u32(at + 8);
    if (first > last || glyph >= map.limit()) continue;
    const auto count = static_cast<std::uint32_t>(std::min<std::uint64_t>(last - first, map.limit() - 1 - glyph) + 1);
    for (std::uint32_t i = 0; i < count; ++i) {
      if (!map.spend()) return;
      map.add(first + i, glyph + i);
    }
  }
}

}  // namespace

std::vector<char32_t> truetype_glyph_unicode(std::string_view program) {
  const Bytes font(program);
  if (!font.has(0, 12)) return {};
  const std::uint32_t version = font.u32(0);
  if (version != 0x00010000 && version != 0x74727565) return {};  // 'true': older Apple fonts
  const std::uint32_t tables = font.u16(4);
  if (!font.has(12, 16ull * tables)) return {};
  for (std::uint32_t t = 0; t < tables; ++t) {
    const std::uint64_t record = 12 + 16ull * t;
    if (font.u32(record) != 0x636D6170) continue;  // 'cmap'
    const std::uint32_t offset = font.u32(record + 8), length = font.u32(record + 12);
    if (!font.has(offset, length)) return {};
    // Subtable lengths of large tables are often wrong in real fonts: a
    // subtable is bounded by the end of the table instead.
    const Bytes cmap(program.substr(offset, length));
    if (!cmap.has(0, 4)) return {};
    const std::uint32_t count = cmap.u16(2);
    if (!cmap.has(4, 8ull * count)) return {};
    // A subtable that several records share is read once.
    std::vector<std::uint32_t> subtables;
    for (std::uint32_t i = 0; i < count; ++i) {
      const std::uint64_t entry = 4 + 8ull * i;
      const std::uint32_t platform = cmap.u16(entry), encoding = cmap.u16(entry + 2), at = cmap.u32(entry + 4);
      const bool unicode = platform == 0 || (platform == 3 && (encoding == 1 || encoding == 10));
      if (unicode && cmap.has(at, 2)) subtables.push_back(at);
    }
    std::ranges::sort(subtables);
    subtables.erase(std::unique(subtables.begin(), subtables.end()), subtables.end());
    GlyphMap map(program.size());
    for (const std::uint32_t at : subtables) {
      const std::uint16_t format = cmap.u16(at);
      if (format == 4) read_format4(cmap.from(at), map);
      else if (format == 12) read_format12(cmap.from(at), map);
    }
    return map.take();
  }
  return {};
}

}  // namespace trovex::pdf
