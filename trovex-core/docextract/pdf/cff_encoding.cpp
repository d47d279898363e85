#include "trovex-core/docextract/pdf/cff_encoding.h"

#include <algorithm>
#include <cstdint>
#include <iterator>
#include <optional>
#include <vector>

namespace trovex::pdf {
namespace {

#include "trovex-core/docextract/pdf/cff_data.inc"

constexpr std::uint32_t kStandardStringCount = std::size(kCffStandardStrings);
// A DICT's operands before their operator, at most.
constexpr std::size_t kDictOperandLimit = 48;

// Big-endian fields of the program; every read is checked with has().
// When the data is the program's head, `wanted` learns how many bytes of
// the program a failed check asked for.
class Bytes {
 public:
  explicit Bytes(std::string_view data, std::uint64_t* wanted = nullptr) : data_(data), wanted_(wanted) {}
  bool has(std::uint64_t offset, std::uint64_t size) const {
    if (offset <= data_.size() && size <= data_.size() - offset) return true;
    if (wanted_) *wanted_ = std::max(*wanted_, offset + std::min<std::uint64_t>(size, UINT32_MAX));
    return false;
  }
  unsigned u8(std::uint64_t at) const { return static_cast<unsigned char>(data_[at]); }
  unsigned u16(std::uint64_t at) const { return u8(at) << 8 | u8(at + 1); }
  // An offset field of 1 to 4 bytes.
  std::uint32_t offset(std::uint64_t at, unsigned size) const {
    std::uint32_t v = 0;
    for (unsigned i = 0; i < size; ++i) v = v << 8 | u8(at + i);
    return v;
  }
  std::string_view view(std::uint64_t offset, std::uint64_t size) const { return data_.substr(offset, size); }
  std::size_t size() const { return data_.size(); }

 private:
  std::string_view data_;
  std::uint64_t* wanted_;
};

// An INDEX: a count, an offset size, count + 1 ascending offsets (from 1)
// and the data they cut into entries.
class Index {
 public:
  // The INDEX at `at`, if its offsets are sound and its data lies within
  // the program; with `offsets_only` the data is not looked at.
  static std::optional<Index> read(const Bytes& bytes, std::uint64_t at, bool offsets_only = false) {
    if (!bytes.has(at, 2)) return std::nullopt;
    Index index(bytes);
    index.count_ = bytes.u16(at);
    if (index.count_ == 0) {
      index.end_ = at + 2;
      return index;
    }
    if (!bytes.has(at + 2, 1)) return std::nullopt;
    index.offset_size_ = bytes.u8(at + 2);
    if (index.offset_size_ < 1 || index.offset_size_ > 4) return std::nullopt;
    index.offsets_at_ = at + 3;
    const std::uint64_t offsets_size = (index.count_ + std::uint64_t{1}) * index.offset_size_;
    if (!bytes.has(index.offsets_at_, offsets_size)) return std::nullopt;
    // Offsets count from the byte before the data.
    index.data_base_ = index.offsets_at_ + offsets_size - 1;
    std::uint32_t previous = 1;
    if (bytes.offset(index.offsets_at_, index.offset_size_) != 1) return std::nullopt;
    for (std::uint32_t i = 1; i <= index.count_; ++i) {
      const std::uint32_t o = bytes.offset(index.offsets_at_ + std::uint64_t{i} * index.offset_size_, index.offset_size_);
      if (o < previous) return std::nullopt;
      previous = o;
    }
    if (!offsets_only && !bytes.has(index.data_base_ + 1, previous - 1)) return std::nullopt;
    index.end_ = index.data_base_ + previous;
    return index;
  }

  std::uint32_t count() const { return count_; }
  // Where the bytes after the INDEX start.
  std::uint64_t end() const { return end_; }
  std::string_view entry(std::uint32_t i) const {
    const std::uint32_t from = offset_at(i), to = offset_at(i + 1);
    return bytes_.view(data_base_ + from, to - from);
  }

 private:
  explicit Index(const Bytes& bytes) : bytes_(bytes) {}
  std::uint32_t offset_at(std::uint32_t i) const {
    return bytes_.offset(offsets_at_ + std::uint64_t{i} * offset_size_, offset_size_);
  }

  Bytes bytes_;
  std::uint32_t count_ = 0;
  unsigned offset_size_ = 0;
  std::uint64_t offsets_at_ = 0, data_base_ = 0, end_ = 0;
};

// What the reader needs of the Top DICT: where the charset, the Encoding
// and the CharStrings stand, and whether the font is CID-keyed.
struct TopDict {
  std::int64_t charset = 0;   // 0-2 name a predefined charset
  std::int64_t encoding = 0;  // 0-1 name a predefined encoding
  std::int64_t char_strings = -1;
  bool cid_keyed = false;
};

std::optional<TopDict> read_top_dict(std::string_view data) {
  TopDict dict;
  // Integer operands as read; a real operand is kept as a value no offset
  // takes.
  std::vector<std::int64_t> operands;
  constexpr std::int64_t kReal = -1;
  Bytes bytes(data);
  std::size_t pos = 0;
  while (pos < data.size()) {
    const unsigned b0 = bytes.u8(pos);
    if (b0 <= 21) {
      unsigned op = b0;
      if (b0 == 12) {
        if (!bytes.has(pos + 1, 1)) return std::nullopt;
        op = 1200 + bytes.u8(pos + 1);
        ++pos;
      }
      ++pos;
      const std::int64_t last = operands.empty() ? kReal : operands.back();
      if (op == 15) dict.charset = last;
      else if (op == 16) dict.encoding = last;
      else if (op == 17) dict.char_strings = last;
      else if (op == 1230) dict.cid_keyed = true;  // ROS
      operands.clear();
      continue;
    }
    if (operands.size() == kDictOperandLimit) return std::nullopt;
    if (b0 >= 32 && b0 <= 246) {
      operands.push_back(static_cast<std::int64_t>(b0) - 139);
      pos += 1;
    } else if (b0 >= 247 && b0 <= 254) {
      if (!bytes.has(pos + 1, 1)) return std::nullopt;
      const unsigned high = b0 <= 250 ? b0 - 247 : b0 - 251;
      const std::int64_t v = static_cast<std::int64_t>(high) * 256 + bytes.u8(pos + 1) + 108;
      operands.push_back(b0 <= 250 ? v : -v);
      pos += 2;
    } else if (b0 == 28) {
      if (!bytes.has(pos + 1, 2)) return std::nullopt;
      operands.push_back(static_cast<std::int16_t>(bytes.u16(pos + 1)));
      pos += 3;
    } else if (b0 == 29) {
      if (!bytes.has(pos + 1, 4)) return std::nullopt;
      operands.push_back(static_cast<std::int32_t>(bytes.offset(pos + 1, 4)));
      pos += 5;
    } else if (b0 == 30) {
      // A real: nibbles up to the end nibble 0xF.
      ++pos;
      for (;;) {
        if (!bytes.has(pos, 1)) return std::nullopt;
        const unsigned b = bytes.u8(pos++);
        if ((b >> 4) == 0xF || (b & 0xF) == 0xF) break;
      }
      operands.push_back(kReal);
    } else {
      return std::nullopt;  // a reserved byte
    }
  }
  return dict;
}

// The name of a string id: a standard string or an entry of the String
// INDEX; empty past both.
std::string_view string_of(std::uint32_t sid, const Index& strings) {
  if (sid < kStandardStringCount) return kCffStandardStrings[sid];
  sid -= kStandardStringCount;
  if (sid >= strings.count()) return {};
  return strings.entry(sid);
}

// The string id of each glyph id under the charset; nullopt when it cannot
// be read. Glyph 0 is always .notdef.
std::optional<std::vector<std::uint32_t>> read_charset(const Bytes& bytes, std::int64_t at, std::uint32_t glyphs) {
  std::vector<std::uint32_t> sids(glyphs, 0);
  auto predefined = [&](auto&& sid_of, std::uint32_t size) {
    for (std::uint32_t g = 0; g < glyphs && g < size; ++g) sids[g] = sid_of(g);
    return sids;
  };
  if (at == 0) return predefined([](std::uint32_t g) { return g; }, 229);  // ISOAdobe
  if (at == 1) return predefined([](std::uint32_t g) { return kCffExpertCharset[g]; }, std::size(kCffExpertCharset));
  if (at == 2)
    return predefined([](std::uint32_t g) { return kCffExpertSubsetCharset[g]; }, std::size(kCffExpertSubsetCharset));
  if (at < 0 || !bytes.has(static_cast<std::uint64_t>(at), 1)) return std::nullopt;
  std::uint64_t pos = static_cast<std::uint64_t>(at);
  const unsigned format = bytes.u8(pos++);
  if (format == 0) {
    for (std::uint32_t g = 1; g < glyphs; ++g, pos += 2) {
      if (!bytes.has(pos, 2)) return std::nullopt;
      sids[g] = bytes.u16(pos);
    }
    return sids;
  }
  if (format != 1 && format != 2) return std::nullopt;
  // Ranges of consecutive string ids; each names at least one glyph, so
  // the walk ends within the glyph count.
  const unsigned left_size = format == 1 ? 1 : 2;
  for (std::uint32_t g = 1; g < glyphs;) {
    if (!bytes.has(pos, 2 + left_size)) return std::nullopt;
    const std::uint32_t first = bytes.u16(pos);
    const std::uint32_t left = left_size == 1 ? bytes.u8(pos + 2) : bytes.u16(pos + 2);
    pos += 2 + left_size;
    for (std::uint32_t k = 0; k <= left && g < glyphs; ++k) sids[g++] = first + k;
  }
  return sids;
}

void set_name(std::array<std::string, 256>& names, unsigned code, std::string_view name) {
  if (code > 255 || name.size() > kCffGlyphNameLimit || name == ".notdef") return;
  names[code] = name;
}

// The names of the codes under a custom Encoding at `at`; false when it
// cannot be read.
bool read_encoding(const Bytes& bytes, std::uint64_t at, const std::vector<std::uint32_t>& sids, const Index& strings,
                   std::array<std::string, 256>& names) {
  if (!bytes.has(at, 2)) return false;
  const unsigned format = bytes.u8(at);
  std::uint64_t pos = at + 1;
  auto glyph_name = [&](std::uint32_t g) { return g < sids.size() ? string_of(sids[g], strings) : std::string_view(); };
  if ((format & 0x7F) == 0) {
    // One code for each glyph from glyph 1 on.
    const unsigned codes = bytes.u8(pos++);
    if (!bytes.has(pos, codes)) return false;
    for (unsigned i = 0; i < codes; ++i) set_name(names, bytes.u8(pos + i), glyph_name(i + 1));
    pos += codes;
  } else if ((format & 0x7F) == 1) {
    // Ranges of consecutive codes for consecutive glyphs from glyph 1 on.
    const unsigned ranges = bytes.u8(pos++);
    if (!bytes.has(pos, 2 * std::uint64_t{ranges})) return false;
    std::uint32_t g = 1;
    for (unsigned r = 0; r < ranges; ++r, pos += 2) {
      const unsigned first = bytes.u8(pos), left = bytes.u8(pos + 1);
      for (unsigned k = 0; k <= left; ++k, ++g) set_name(names, first + k, glyph_name(g));
    }
  } else {
    return false;
  }
  if (format & 0x80) {
    // Supplements: further codes of glyphs named by string id.
    if (!bytes.has(pos, 1)) return false;
    const unsigned supplements = bytes.u8(pos++);
    if (!bytes.has(pos, 3 * std::uint64_t{supplements})) return false;
    for (unsigned i = 0; i < supplements; ++i, pos += 3)
      set_name(names, bytes.u8(pos), string_of(bytes.u16(pos + 1), strings));
  }
  return true;
}

// The 'CFF ' table of an OpenType font program, else the program itself.
std::optional<std::string_view> bare_program(std::string_view program, std::uint64_t& wanted) {
  const Bytes bytes(program, &wanted);
  if (!program.starts_with("OTTO") || !bytes.has(4, 2)) return program;
  const unsigned tables = bytes.u16(4);
  for (unsigned i = 0; i < tables; ++i) {
    const std::uint64_t record = 12 + std::uint64_t{i} * 16;
    if (!bytes.has(record, 16)) return std::nullopt;
    if (program.substr(record, 4) != "CFF ") continue;
    const std::uint64_t offset = bytes.offset(record + 8, 4), length = bytes.offset(record + 12, 4);
    if (!bytes.has(offset, length)) return std::nullopt;
    return program.substr(offset, length);
  }
  return std::nullopt;
}

// The names of the codes, or nullopt where the data cannot be read; a
// check that fails past the end of the data raises `wanted`.
std::optional<std::array<std::string, 256>> read_program(std::string_view program, std::uint64_t& wanted) {
  std::array<std::string, 256> names;
  const auto bare = bare_program(program, wanted);
  if (!bare) return std::nullopt;
  // Offsets within a wrapped table say nothing of the wrapper's size.
  const Bytes bytes(*bare, bare->data() == program.data() ? &wanted : nullptr);
  // Header: major version 1, minor version, header size, offset size.
  if (!bytes.has(0, 4)) return std::nullopt;
  if (bytes.u8(0) != 1 || bytes.u8(2) < 4) return names;
  const auto font_names = Index::read(bytes, bytes.u8(2));
  if (!font_names) return std::nullopt;
  const auto top_dicts = Index::read(bytes, font_names->end());
  if (!top_dicts) return std::nullopt;
  const auto strings = Index::read(bytes, top_dicts->end());
  if (!strings) return std::nullopt;
  if (top_dicts->count() == 0) return names;
  const auto dict = read_top_dict(top_dicts->entry(0));
  if (!dict || dict->cid_keyed || dict->encoding == 0 || dict->char_strings < 0) return names;
  // Only the glyph count matters, which the offsets bound.
  const auto char_strings = Index::read(bytes, static_cast<std::uint64_t>(dict->char_strings), true);
  if (!char_strings) return std::nullopt;
  const std::uint32_t glyphs = char_strings->count();
  if (dict->encoding == 1) {
    for (unsigned code = 0; code < 256; ++code)
      if (kCffExpertEncoding[code]) set_name(names, code, string_of(kCffExpertEncoding[code], *strings));
    return names;
  }
  if (dict->encoding < 0) return names;
  const auto sids = read_charset(bytes, dict->charset, glyphs);
  if (!sids) return std::nullopt;
  if (!read_encoding(bytes, static_cast<std::uint64_t>(dict->encoding), *sids, *strings, names)) return std::nullopt;
  return names;
}

}  // namespace

std::array<std::string, 256> cff_builtin_encoding(std::string_view program) {
  std::uint64_t wanted = 0;
  return read_program(program, wanted).value_or(std::array<std::string, 256>{});
}

std::array<std::string, 256> cff_builtin_encoding(const std::function<std::string(std::size_t)>& read_head) {
  // The tables the reader needs usually stand in the first kilobyte or two,
  // before the glyph data. A head that lacks them is read again, at least
  // twice as long, so the work stays within twice the bytes needed.
  std::size_t size = kCffFirstRead;
  for (;;) {
    const std::string head = read_head(size);
    std::uint64_t wanted = 0;
    if (auto names = read_program(head, wanted)) return std::move(*names);
    if (head.size() < size || wanted <= head.size()) return {};
    size = static_cast<std::size_t>(std::max<std::uint64_t>(wanted, std::uint64_t{2} * size));
  }
}

}  // namespace trovex::pdf
