// CMaps: codespace ranges, code-to-CID maps of encodings and code-to-Unicode
// maps of ToUnicode streams (bfchar, bfrange in both forms).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "trovex-core/docextract/pdf/range_index.h"

namespace trovex::pdf {

struct CodespaceRange {
  std::uint32_t low = 0;
  std::uint32_t high = 0;
  int bytes = 1;
};

class CMap {
 public:
  static CMap parse(std::string_view data);
  // Two-byte codes, CID = code (Identity-H and Identity-V).
  static CMap identity();

  bool has_codespace() const { return !codespace_.empty(); }
  // Length in bytes of the code starting at `bytes` (1..4, at most its size).
  int code_length(std::string_view bytes, int fallback) const;

  std::optional<std::uint32_t> cid(std::uint32_t code) const;
  // UTF-8 text of a code, nullopt when the CMap does not map it.
  std::optional<std::string> unicode(std::uint32_t code) const;
  bool maps_unicode() const { return !bf_char_.empty() || !bf_range_.empty(); }

 private:
  struct BfRange {
    std::uint32_t low, high;
    std::u16string base;               // destination of low, last unit incremented
    std::vector<std::string> array;    // the array form: one text per code
  };
  struct CidRange {
    std::uint32_t low, high, cid;
  };

  std::vector<CodespaceRange> codespace_;
  std::unordered_map<std::uint32_t, std::string> bf_char_;
  std::vector<BfRange> bf_range_;
  std::unordered_map<std::uint32_t, std::uint32_t> cid_char_;
  std::vector<CidRange> cid_range_;
  RangeIndex bf_index_;
  RangeIndex cid_index_;
  bool identity_ = false;
};

// UTF-16BE bytes to UTF-8; unpaired surrogates become U+FFFD.
std::string utf16be_to_utf8(std::string_view bytes);
std::string utf16_to_utf8(const std::u16string& units);

}  // namespace trovex::pdf
