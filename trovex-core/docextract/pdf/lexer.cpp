/*
 * Splits a byte string into PDF tokens, one per call of next(). It skips whitespace and comments,
 * chooses the token kind by the first byte, and hands strings and names to readers that decode
 * their escapes into the token's text; other words become numbers or keywords. The methods share
 * one position that only moves forward over a view, so the caller must keep the bytes alive. After
 * an "ID" keyword the caller must call skip_inline_image() before next(), or image data would be
 * read as tokens.
 */
#include "trovex-core/docextract/pdf/lexer.h"

#include <array>
#include <charconv>
#include <cstdint>
#include <iterator>

namespace trovex::pdf {

namespace {

// Each byte's class, looked up once per byte of a content stream.
enum ByteClass : std::uint8_t { kRegular = 0, kSpace = 1, kDelimiter = 2 };

// A byte added to the delimiters here also needs its own case in next(), or handling in
// skip_space() as "%" has; otherwise next() would build an empty word from it.
constexpr std::array<std::uint8_t, 256> kByteClass = [] {
  std::array<std::uint8_t, 256> classes{};
  for (unsigned char c : {' ', '\n', '\r', '\t', '\f', '\0'}) classes[c] = kSpace;
  for (unsigned char c : {'(', ')', '<', '>', '[', ']', '{', '}', '/', '%'}) classes[c] = kDelimiter;
  return classes;
}();

bool ends_token(unsigned char c) { return kByteClass[c] != kRegular; }

constexpr double kPowersOfTen[] = {1e0, 1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7, 1e8,
                                   1e9, 1e10, 1e11, 1e12, 1e13, 1e14, 1e15, 1e16};
// The highest exponent in the table, so a fraction length that passes the check in short_decimal()
// is always a valid index.
constexpr std::size_t kShortDecimalDigits = std::size(kPowersOfTen) - 1;

int hex_value(unsigned char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Content streams are mostly numbers of a few digits. Up to 16 digits with
// at most one point, making an integer below 2^53, read as that integer
// divided by a power of ten: both are exact doubles, so the one rounding of
// the division gives the nearest double, as the full conversion does. False
// for anything else.
bool short_decimal(std::string_view text, double& value) {
  constexpr std::uint64_t kExact = std::uint64_t{1} << 53;
  // Past 16 digits the integer may wrap; such numbers are refused below.
  std::uint64_t mantissa = 0;
  std::size_t i = 0;
  auto digits_from = [&] {
    const std::size_t start = i;
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i)
      mantissa = mantissa * 10 + static_cast<std::uint64_t>(text[i] - '0');
    return i - start;
  };
  // Both calls extend the same mantissa, so "12.50" leaves 1250 with a fraction length of 2 and
  // reads as 1250 / 100 = 12.5. What follows the digits is not looked at: "1.2.3" stops at the
  // second point and gives 1.2.
  const std::size_t whole = digits_from();
  std::size_t fraction = 0;
  if (i < text.size() && text[i] == '.') {
    ++i;
    fraction = digits_from();
  }
  if (whole + fraction == 0 || whole + fraction > kShortDecimalDigits || mantissa >= kExact) return false;
  value = static_cast<double>(mantissa) / kPowersOfTen[fraction];
  return true;
}

}  // namespace

bool is_pdf_space(unsigned char c) { return kByteClass[c] == kSpace; }

bool is_pdf_delimiter(unsigned char c) { return kByteClass[c] == kDelimiter; }

// A comment is left at its line end, which the next turn of the loop takes as whitespace.
void Lexer::skip_space() {
  while (pos_ < data_.size()) {
    unsigned char c = data_[pos_];
    if (is_pdf_space(c)) {
      ++pos_;
    } else if (c == '%') {
      while (pos_ < data_.size() && data_[pos_] != '\n' && data_[pos_] != '\r') ++pos_;
    } else {
      break;
    }
  }
}

void Lexer::read_literal_string(std::string& out) {
  // The caller has already consumed the opening parenthesis. Nested pairs stay in the text; only
  // the one that brings the depth to zero is left out.
  int depth = 1;
  while (pos_ < data_.size()) {
    // Plain bytes are taken a run at a time.
    std::size_t plain = pos_;
    while (plain < data_.size() && data_[plain] != '(' && data_[plain] != ')' && data_[plain] != '\\') ++plain;
    out.append(data_.substr(pos_, plain - pos_));
    pos_ = plain;
    if (pos_ >= data_.size()) return;
    unsigned char c = data_[pos_++];
    if (c == '(') {
      ++depth;
    } else if (c == ')') {
      if (--depth == 0) return;
    } else if (c == '\\') {
      if (pos_ >= data_.size()) return;
      unsigned char e = data_[pos_++];
      // Each continue here goes on with the outer loop, past the append at its end. A backslash
      // before a line end joins the lines, and CR LF counts as one line end.
      switch (e) {
        case 'n': out += '\n'; continue;
        case 'r': out += '\r'; continue;
        case 't': out += '\t'; continue;
        case 'b': out += '\b'; continue;
        case 'f': out += '\f'; continue;
        case '\r':
          if (pos_ < data_.size() && data_[pos_] == '\n') ++pos_;
          continue;
        case '\n': continue;
        default: break;
      }
      // One to three octal digits, cut to a byte: "\053" gives 5 * 8 + 3 = 43, a plus sign, and
      // "\777" gives 511 & 0xFF = 255.
      if (e >= '0' && e <= '7') {
        int v = e - '0';
        for (int i = 0; i < 2 && pos_ < data_.size() && data_[pos_] >= '0' && data_[pos_] <= '7'; ++i)
          v = v * 8 + (data_[pos_++] - '0');
        out += static_cast<char>(v & 0xFF);
        continue;
      }
      // Any other escaped byte stands for itself, so an escaped parenthesis does not change the
      // depth.
      out += static_cast<char>(e);
      continue;
    }
    out += static_cast<char>(c);
  }
}

void Lexer::read_hex_string(std::string& out) {
  // The first digit of a pair while it waits for the second, else -1.
  int high = -1;
  while (pos_ < data_.size()) {
    unsigned char c = data_[pos_++];
    if (c == '>') break;
    int v = hex_value(c);
    if (v < 0) continue;
    if (high < 0) {
      high = v;
    } else {
      out += static_cast<char>(high << 4 | v);
      high = -1;
    }
  }
  // An odd last digit is taken as followed by 0: "<901FA>" gives the bytes 90 1F A0.
  if (high >= 0) out += static_cast<char>(high << 4);
}

void Lexer::read_name(std::string& out) {
  while (pos_ < data_.size()) {
    unsigned char c = data_[pos_];
    if (ends_token(c)) break;
    ++pos_;
    // A "#" without two hex digits after it stays as it is. A decoded byte is not tested as a
    // token end, so "A#20B" is one name holding a space.
    if (c == '#' && pos_ + 1 < data_.size() && hex_value(data_[pos_]) >= 0 && hex_value(data_[pos_ + 1]) >= 0) {
      out += static_cast<char>(hex_value(data_[pos_]) << 4 | hex_value(data_[pos_ + 1]));
      pos_ += 2;
    } else {
      out += static_cast<char>(c);
    }
  }
}

bool Lexer::next(Token& token) {
  // The caller may reuse one token and may have moved its text away, so both fields are reset on
  // every call.
  token.text.clear();
  token.number = 0;
  for (;;) {
    skip_space();
    if (pos_ >= data_.size()) {
      token.kind = TokenKind::kEnd;
      return false;
    }
    unsigned char c = data_[pos_];
    switch (c) {
      case '(':
        ++pos_;
        token.kind = TokenKind::kString;
        read_literal_string(token.text);
        return true;
      case '<':
        // Must be tested before the hex string, which starts with the same byte.
        if (pos_ + 1 < data_.size() && data_[pos_ + 1] == '<') {
          pos_ += 2;
          token.kind = TokenKind::kDictOpen;
          return true;
        }
        ++pos_;
        token.kind = TokenKind::kString;
        read_hex_string(token.text);
        return true;
      case '>':
        ++pos_;
        if (pos_ < data_.size() && data_[pos_] == '>') {
          ++pos_;
          token.kind = TokenKind::kDictClose;
          return true;
        }
        // A lone ">" starts no token; the outer loop goes on after it.
        continue;
      case '[': ++pos_; token.kind = TokenKind::kArrayOpen; return true;
      case ']': ++pos_; token.kind = TokenKind::kArrayClose; return true;
      case '{': case '}': case ')': ++pos_; continue;
      case '/':
        ++pos_;
        token.kind = TokenKind::kName;
        read_name(token.text);
        return true;
      default: break;
    }
    std::size_t start = pos_;
    while (pos_ < data_.size() && !ends_token(data_[pos_])) ++pos_;
    std::string_view word = data_.substr(start, pos_ - start);
    // The word has at least one byte: whitespace and "%" were skipped above, and every other
    // delimiter has a case in the switch.
    unsigned char first = word[0];
    if ((first >= '0' && first <= '9') || first == '-' || first == '+' || first == '.') {
      // Numbers; malformed ones such as "--5" or "1.2.3" read as far as they go.
      std::string_view digits = word;
      bool negative = false;
      while (!digits.empty() && (digits[0] == '-' || digits[0] == '+')) {
        // Each minus flips the sign, so "--5" reads as 5 and "-+5" as -5.
        negative = negative != (digits[0] == '-');
        digits.remove_prefix(1);
      }
      double v = 0;
      if (!short_decimal(digits, v)) {
        auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v, std::chars_format::fixed);
        // A sign or point without digits, or a value out of range, still gives a number token,
        // with the value zero, so the count of operands is kept.
        if (ec != std::errc()) v = 0;
        (void)end;
      }
      token.kind = TokenKind::kNumber;
      token.number = negative ? -v : v;
      return true;
    }
    token.kind = TokenKind::kKeyword;
    token.text.assign(word);
    return true;
  }
}

void Lexer::skip_inline_image() {
  // Only the one whitespace byte after "ID" is skipped, since the next may already be image data.
  if (pos_ < data_.size() && is_pdf_space(data_[pos_])) ++pos_;
  while (pos_ + 1 < data_.size()) {
    // The letters count only as a word of their own, as the same two bytes can occur within image
    // data.
    if (data_[pos_] == 'E' && data_[pos_ + 1] == 'I' && (pos_ == 0 || is_pdf_space(data_[pos_ - 1])) &&
        (pos_ + 2 >= data_.size() || is_pdf_space(data_[pos_ + 2]) || is_pdf_delimiter(data_[pos_ + 2]))) {
      pos_ += 2;
      return;
    }
    ++pos_;
  }
  // Without an end marker the rest of the data is taken as image, and next() then reports the end.
  pos_ = data_.size();
}

}  // namespace trovex::pdf
