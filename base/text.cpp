/*
 * Decodes, repairs, measures and trims UTF-8 text, with ICU supplying the Unicode properties and
 * the full lower-case mapping. One strict decoder underlies validation, lossy repair and trimming:
 * it gives a scalar value with its length, or the number of bytes to skip. Counting and truncating
 * bypass it and look only at lead bytes, so they depend on valid input. No function keeps state
 * between calls.
 */
#include "base/text.h"

#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

namespace trovex {

namespace {

// Length of the valid sequence starting at `pos`, or 0 with `bad_len` set to
// the length of the maximal invalid prefix (at least 1).
std::size_t sequence_length(std::string_view s, std::size_t pos, std::size_t& bad_len, char32_t& out) {
  // The first byte is read without a check, so callers must pass `pos` below the size.
  const auto b0 = static_cast<unsigned char>(s[pos]);
  bad_len = 1;
  if (b0 < 0x80) {
    out = b0;
    return 1;
  }
  std::size_t need;
  char32_t cp;
  // Range of the next continuation byte. Only the first one can be narrower: the raised lower
  // bounds after E0 and F0 shut out overlong forms, the lowered upper bound after ED shuts out
  // surrogates, and the one after F4 keeps the value at or below U+10FFFF.
  unsigned char lo = 0x80, hi = 0xBF;
  // C0 and C1 are left out because they could only begin overlong forms of ASCII.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 1;
    cp = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 2;
    cp = b0 & 0x0F;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 3;
    cp = b0 & 0x07;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  for (std::size_t i = 1; i <= need; ++i) {
    if (pos + i >= s.size()) return 0;
    const auto b = static_cast<unsigned char>(s[pos + i]);
    if (b < lo || b > hi) return 0;
    lo = 0x80;
    hi = 0xBF;
    // For C3 A9, `cp` starts as 3 and becomes (3 << 6) | 0x29 = 0xE9.
    cp = (cp << 6) | (b & 0x3F);
    // Grows with each accepted byte: E2 82 followed by "x" fails at i = 2 with `bad_len` 2, so the
    // two bytes count as one bad piece and "x" is read afresh.
    bad_len = i + 1;
  }
  out = cp;
  return need + 1;
}

}  // namespace

std::optional<char32_t> next_scalar(std::string_view text, std::size_t& pos) {
  if (pos >= text.size()) return std::nullopt;
  std::size_t bad = 0;
  char32_t cp = 0;
  const std::size_t len = sequence_length(text, pos, bad, cp);
  if (len == 0) return std::nullopt;
  pos += len;
  return cp;
}

bool is_valid_utf8(std::string_view bytes) {
  std::size_t pos = 0;
  while (pos < bytes.size()) {
    // ASCII runs are the common case.
    if (static_cast<unsigned char>(bytes[pos]) < 0x80) {
      ++pos;
      continue;
    }
    // `pos` is inside the text here, so nullopt can only mean an invalid sequence, not the end.
    if (!next_scalar(bytes, pos)) return false;
  }
  return true;
}

std::string lossy_utf8(std::string_view bytes) {
  std::string out;
  // A first guess only: a single bad byte becomes three, so the result can outgrow the input.
  out.reserve(bytes.size());
  std::size_t pos = 0;
  while (pos < bytes.size()) {
    std::size_t bad = 0;
    char32_t cp = 0;
    const std::size_t len = sequence_length(bytes, pos, bad, cp);
    if (len == 0) {
      out += "\xEF\xBF\xBD";
      // `bad` is at least 1, which keeps the loop moving.
      pos += bad;
    } else {
      out.append(bytes.substr(pos, len));
      pos += len;
    }
  }
  return out;
}

std::string path_to_text(const std::filesystem::path& path) { return lossy_utf8(path.native()); }

// `c` must be a scalar value, as surrogates and values above U+10FFFF are not checked for. U+00E9
// takes the second branch: 0xC0 | 3 = C3, then 0x80 | 0x29 = A9.
void append_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

std::size_t count_chars(std::string_view text) {
  std::size_t n = 0;
  for (const char c : text)
    if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++n;
  return n;
}

std::string truncate_chars(std::string_view text, std::size_t limit) {
  std::string out;
  // A character has at most four bytes, so this never exceeds the final size of valid text: 10
  // bytes with a limit of a million reserve 3.
  out.reserve(std::min(limit, (text.size() + 3) / 4));
  std::size_t pos = 0, taken = 0;
  // Valid UTF-8 is assumed (all text in the system is); a lead byte starts a
  // new scalar value, so we cut only before one.
  while (pos < text.size()) {
    if ((static_cast<unsigned char>(text[pos]) & 0xC0) != 0x80) {
      // Tested before the lead byte is copied, so the continuation bytes of the last character
      // taken still follow it.
      if (taken == limit) break;
      ++taken;
    }
    out += text[pos++];
  }
  return out;
}

bool is_white_space(char32_t scalar) { return u_isUWhiteSpace(static_cast<UChar32>(scalar)); }

bool is_blank(std::string_view text) { return trim_white_space(text).empty(); }

// The result is a view into `text` and is valid only as long as the bytes behind it.
std::string_view trim_white_space(std::string_view text) {
  std::size_t begin = 0;
  while (begin < text.size()) {
    std::size_t pos = begin;
    const auto cp = next_scalar(text, pos);
    // An invalid byte counts as content and ends the trimming.
    if (!cp || !is_white_space(*cp)) break;
    begin = pos;
  }
  std::size_t end = text.size();
  while (end > begin) {
    std::size_t start = end - 1;
    while (start > begin && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
    std::size_t pos = start;
    const auto cp = next_scalar(text, pos);
    // The character must end exactly at `end`. In "a", space, stray 80, the step back lands on the
    // space, which decodes to one byte and stops short of `end`, so nothing is cut.
    if (!cp || pos != end || !is_white_space(*cp)) break;
    end = start;
  }
  return text.substr(begin, end - begin);
}

bool is_alphabetic(char32_t scalar) { return u_isUAlphabetic(static_cast<UChar32>(scalar)); }

bool is_numeric(char32_t scalar) {
  switch (u_charType(static_cast<UChar32>(scalar))) {
    case U_DECIMAL_DIGIT_NUMBER:
    case U_LETTER_NUMBER:
    case U_OTHER_NUMBER:
      return true;
    default:
      return false;
  }
}

std::string unicode_lower(std::string_view text) {
  auto unicode = icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
  // The root locale keeps the result independent of the process's locale; Turkish rules, for one,
  // would turn "I" into a dotless letter.
  unicode.toLower(icu::Locale::getRoot());
  std::string lowered;
  unicode.toUTF8String(lowered);
  return lowered;
}

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

bool ascii_iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

std::string file_extension(std::string_view file_name) {
  const auto dot = file_name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return {};
  // For "report." the start equals the size, which substr allows and answers with empty text.
  return ascii_lower(file_name.substr(dot + 1));
}

}  // namespace trovex
