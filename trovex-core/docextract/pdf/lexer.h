// Tokens of PDF content streams and CMaps.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace trovex::pdf {

enum class TokenKind { kEnd, kNumber, kString, kName, kArrayOpen, kArrayClose, kDictOpen, kDictClose, kKeyword };

struct Token {
  TokenKind kind = TokenKind::kEnd;
  double number = 0;
  std::string text;  // string bytes, name without "/", or keyword
};

// Lenient: bytes that start no token are skipped, an unterminated string
// ends at the end of the data.
class Lexer {
 public:
  explicit Lexer(std::string_view data) : data_(data) {}
  // False at the end of the data.
  bool next(Token& token);
  // After the "ID" keyword: skips the inline image data through "EI".
  void skip_inline_image();

 private:
  void skip_space();
  void read_literal_string(std::string& out);
  void read_hex_string(std::string& out);
  void read_name(std::string& out);

  std::string_view data_;
  std::size_t pos_ = 0;
};

bool is_pdf_space(unsigned char c);
bool is_pdf_delimiter(unsigned char c);

}  // namespace trovex::pdf
