/*
 * Turns the text of a PDF CMap stream into lookup tables and answers queries on them. The parser
 * walks lexer tokens, with begin and end keywords choosing the section, and files each complete
 * group of operands as a single mapping or as a range. Once the tokens run out, it indexes the
 * ranges by position. To decode a string, a caller cuts off one code with code_length, then passes
 * its number to cid for the glyph id and to unicode for the text; in both, single mappings win
 * over ranges.
 */
#include "trovex-core/docextract/pdf/cmap.h"

#include "base/text.h"
#include "trovex-core/docextract/pdf/glyph_names.h"
#include "trovex-core/docextract/pdf/lexer.h"

namespace trovex::pdf {
namespace {

// Reads up to four bytes, high byte first, so 01 02 gives 0x0102 = 258. Further bytes are ignored,
// and an empty string gives 0.
std::uint32_t code_value(std::string_view bytes) {
  std::uint32_t v = 0;
  for (std::size_t i = 0; i < bytes.size() && i < 4; ++i) v = v << 8 | static_cast<unsigned char>(bytes[i]);
  return v;
}

std::u16string to_units(std::string_view bytes) {
  std::u16string units;
  for (std::size_t i = 0; i + 1 < bytes.size(); i += 2)
    units += static_cast<char16_t>(static_cast<unsigned char>(bytes[i]) << 8 | static_cast<unsigned char>(bytes[i + 1]));
  // A last byte without a partner becomes a unit of its own, so a one-byte destination <41> still
  // reads as "A".
  if (bytes.size() % 2 == 1) units += static_cast<char16_t>(static_cast<unsigned char>(bytes.back()));
  return units;
}

// A range wider than this is taken as damage and ignored.
constexpr std::uint32_t kMaxRangeSpan = 1u << 24;
// The largest 32-bit value. Numbers arrive as doubles and are held against it before the cast,
// since converting a double out of range is undefined.
constexpr double kMaxCid = 4294967295.0;

}  // namespace

std::string utf16_to_utf8(const std::u16string& units) {
  std::string out;
  for (std::size_t i = 0; i < units.size(); ++i) {
    char32_t u = units[i];
    if (u >= 0xD800 && u <= 0xDBFF && i + 1 < units.size() && units[i + 1] >= 0xDC00 && units[i + 1] <= 0xDFFF) {
      // Each half carries ten bits: D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600. The
      // extra step of i skips the low half just used.
      u = 0x10000 + ((u - 0xD800) << 10) + (units[i + 1] - 0xDC00);
      ++i;
    } else if (u >= 0xD800 && u <= 0xDFFF) {
      u = 0xFFFD;
    }
    append_utf8(out, u);
  }
  return out;
}

std::string utf16be_to_utf8(std::string_view bytes) { return utf16_to_utf8(to_units(bytes)); }

CMap CMap::identity() {
  CMap m;
  // The codespace makes code_length take two bytes at a time; the flag lets cid answer without
  // tables. No Unicode mapping is set, so unicode gives nullopt for this map.
  m.codespace_.push_back({0, 0xFFFF, 2});
  m.identity_ = true;
  return m;
}

CMap CMap::parse(std::string_view data) {
  CMap m;
  Lexer lexer(data);
  Token tok;
  enum class Section { kNone, kCodespace, kBfChar, kBfRange, kCidChar, kCidRange } section = Section::kNone;
  std::vector<Token> operands;
  bool in_array = false;
  std::vector<std::string> array;
  while (lexer.next(tok)) {
    if (tok.kind == TokenKind::kKeyword) {
      const std::string& k = tok.text;
      if (k == "begincodespacerange") section = Section::kCodespace;
      else if (k == "beginbfchar") section = Section::kBfChar;
      else if (k == "beginbfrange") section = Section::kBfRange;
      else if (k == "begincidchar") section = Section::kCidChar;
      else if (k == "begincidrange") section = Section::kCidRange;
      else if (k.starts_with("end")) section = Section::kNone;
      // Operands never carry over a keyword, so an incomplete group at the end of one section
      // cannot pair up with tokens of the next.
      operands.clear();
      continue;
    }
    if (section == Section::kNone) continue;
    if (tok.kind == TokenKind::kArrayOpen) {
      in_array = true;
      array.clear();
      continue;
    }
    // Array elements go to their own list and not to the operands, so a bfrange in array form is
    // completed here, at the closing bracket, with just its two bounds collected.
    if (in_array) {
      if (tok.kind == TokenKind::kString) array.push_back(utf16be_to_utf8(tok.text));
      else if (tok.kind == TokenKind::kName) array.push_back(glyph_name_to_utf8(tok.text));
      else if (tok.kind == TokenKind::kArrayClose) {
        in_array = false;
        if (section == Section::kBfRange && operands.size() == 2 && operands[0].kind == TokenKind::kString &&
            operands[1].kind == TokenKind::kString) {
          std::uint32_t lo = code_value(operands[0].text), hi = code_value(operands[1].text);
          if (lo <= hi && hi - lo < kMaxRangeSpan) {
            // Texts beyond the range are cut off: bounds 5 and 7 keep at most three. A shorter
            // array is kept, and the codes past its end have no text.
            array.resize(std::min<std::size_t>(array.size(), hi - lo + 1));
            m.bf_range_.push_back({lo, hi, {}, std::move(array)});
          }
        }
        operands.clear();
        array.clear();
      }
      continue;
    }
    operands.push_back(tok);
    const std::size_t need = (section == Section::kBfChar || section == Section::kCidChar) ? 2 : 3;
    if (section == Section::kCodespace && operands.size() == 2) {
      // Both bounds must have the same length, 1 to 4 bytes, because code_length compares them
      // byte by byte.
      if (operands[0].kind == TokenKind::kString && operands[1].kind == TokenKind::kString &&
          !operands[0].text.empty() && operands[0].text.size() <= 4 &&
          operands[0].text.size() == operands[1].text.size()) {
        m.codespace_.push_back({code_value(operands[0].text), code_value(operands[1].text),
                                static_cast<int>(operands[0].text.size())});
      }
      operands.clear();
      continue;
    }
    if (section == Section::kCodespace || operands.size() < need) continue;
    const Token& a = operands[0];
    const Token& b = operands[1];
    switch (section) {
      case Section::kBfChar:
        if (a.kind == TokenKind::kString) {
          if (b.kind == TokenKind::kString) m.bf_char_[code_value(a.text)] = utf16be_to_utf8(b.text);
          else if (b.kind == TokenKind::kName) m.bf_char_[code_value(a.text)] = glyph_name_to_utf8(b.text);
        }
        break;
      case Section::kBfRange: {
        const Token& c = operands[2];
        if (a.kind == TokenKind::kString && b.kind == TokenKind::kString && c.kind == TokenKind::kString) {
          std::uint32_t lo = code_value(a.text), hi = code_value(b.text);
          // The order of the tests matters: with lo above hi the unsigned difference would wrap.
          if (lo <= hi && hi - lo < kMaxRangeSpan) m.bf_range_.push_back({lo, hi, to_units(c.text), {}});
        }
        break;
      }
      case Section::kCidChar:
        if (a.kind == TokenKind::kString && b.kind == TokenKind::kNumber && b.number >= 0 && b.number <= kMaxCid)
          m.cid_char_[code_value(a.text)] = static_cast<std::uint32_t>(b.number);
        break;
      case Section::kCidRange: {
        const Token& c = operands[2];
        if (a.kind == TokenKind::kString && b.kind == TokenKind::kString && c.kind == TokenKind::kNumber &&
            c.number >= 0 && c.number <= kMaxCid) {
          std::uint32_t lo = code_value(a.text), hi = code_value(b.text);
          if (lo <= hi) m.cid_range_.push_back({lo, hi, static_cast<std::uint32_t>(c.number)});
        }
        break;
      }
      default: break;
    }
    operands.clear();
  }
  // Built last, when the range lists are final: the index returns positions in the span list,
  // which are used directly as positions in bf_range_ and cid_range_.
  std::vector<std::pair<std::uint32_t, std::uint32_t>> spans;
  for (const BfRange& r : m.bf_range_) spans.emplace_back(r.low, r.high);
  m.bf_index_.build(spans);
  spans.clear();
  for (const CidRange& r : m.cid_range_) spans.emplace_back(r.low, r.high);
  m.cid_index_.build(spans);
  return m;
}

// Tries short codes before long ones. A range is a box, not an interval: with bounds 8140 and
// 9FFC, the code 8230 lies between them as a number but is refused, as its second byte 30 is below
// 40. Without a match the fallback applies, cut to the bytes left, so empty input gives 0 for a
// positive fallback and the caller must ensure its own progress.
int CMap::code_length(std::string_view bytes, int fallback) const {
  for (int n = 1; n <= 4 && n <= static_cast<int>(bytes.size()); ++n) {
    for (const CodespaceRange& r : codespace_) {
      if (r.bytes != n) continue;
      // Each byte within the bounds of its own position.
      bool inside = true;
      for (int i = 0; i < n && inside; ++i) {
        unsigned shift = 8 * (n - 1 - i);
        unsigned lo = (r.low >> shift) & 0xFF, hi = (r.high >> shift) & 0xFF;
        unsigned b = static_cast<unsigned char>(bytes[i]);
        inside = b >= lo && b <= hi;
      }
      if (inside) return n;
    }
  }
  return std::min<int>(fallback, static_cast<int>(bytes.size()));
}

std::optional<std::uint32_t> CMap::cid(std::uint32_t code) const {
  if (identity_) return code;
  if (auto it = cid_char_.find(code); it != cid_char_.end()) return it->second;
  if (auto i = cid_index_.find(code)) {
    const CidRange& r = cid_range_[*i];
    // CIDs run in step with the codes: a range from 0x20 with CID 1 gives code 0x22 the CID 3.
    return r.cid + (code - r.low);
  }
  return std::nullopt;
}

std::optional<std::string> CMap::unicode(std::uint32_t code) const {
  if (auto it = bf_char_.find(code); it != bf_char_.end()) return it->second;
  if (auto i = bf_index_.find(code)) {
    const BfRange& r = bf_range_[*i];
    std::uint32_t offset = code - r.low;
    // An empty base marks the array form. It also covers a range whose destination string was
    // empty, which then maps nothing.
    if (!r.array.empty() || r.base.empty()) {
      if (offset < r.array.size()) return r.array[offset];
      return std::nullopt;
    }
    std::u16string units = r.base;
    if (units.size() == 1) {
      // A single unit may run past 0xFFFF: produce the scalar directly.
      std::string out;
      std::uint32_t v = units[0] + offset;
      // A value that is no Unicode scalar gives an empty text, not nullopt, so the code still
      // counts as mapped.
      if (v <= 0x10FFFF && !(v >= 0xD800 && v <= 0xDFFF)) append_utf8(out, v);
      return out;
    }
    // Only the last unit moves: base D83D DE00 with offset 1 becomes D83D DE01, which is U+1F601.
    units.back() = static_cast<char16_t>(units.back() + offset);
    return utf16_to_utf8(units);
  }
  return std::nullopt;
}

}  // namespace trovex::pdf
