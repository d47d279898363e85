// LZW encoding as PDF writes it (EarlyChange 1), for test streams.
#pragma once

#include <cstdint>
#include <unordered_map>
#include <string>

namespace trovex::testing {

inline std::string lzw_encode(const std::string& data) {
  std::string out;
  unsigned long long bits = 0;
  int nbits = 0, width = 9;
  auto emit = [&](unsigned code) {
    bits = bits << width | code;
    nbits += width;
    while (nbits >= 8) {
      nbits -= 8;
      out += static_cast<char>((bits >> nbits) & 0xFF);
    }
  };
  // A known string is a code plus one byte: key (code << 8 | byte).
  std::unordered_map<std::uint32_t, unsigned> table;
  unsigned next = 258;
  emit(256);
  int w = -1;
  for (char ch : data) {
    const unsigned c = static_cast<unsigned char>(ch);
    if (w < 0) {
      w = static_cast<int>(c);
      continue;
    }
    const std::uint32_t key = static_cast<std::uint32_t>(w) << 8 | c;
    if (auto it = table.find(key); it != table.end()) {
      w = static_cast<int>(it->second);
      continue;
    }
    emit(static_cast<unsigned>(w));
    table[key] = next++;
    // The reader's table trails ours by one entry and widens one code early.
    if (next >= 4094) {
      emit(256);
      table.clear();
      next = 258;
      width = 9;
    } else {
      width = next >= 2048 ? 12 : next >= 1024 ? 11 : next >= 512 ? 10 : 9;
    }
    w = static_cast<int>(c);
  }
  if (w >= 0) emit(static_cast<unsigned>(w));
  emit(257);
  if (nbits > 0) out += static_cast<char>((bits << (8 - nbits)) & 0xFF);
  return out;
}

}  // namespace trovex::testing
