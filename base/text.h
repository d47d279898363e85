// UTF-8 and text helpers shared by every subsystem.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace trovex {

// Decodes one scalar value of valid UTF-8 at `pos` and advances `pos`.
// Returns nullopt (and leaves `pos`) at the end or at an invalid sequence.
std::optional<char32_t> next_scalar(std::string_view text, std::size_t& pos);

bool is_valid_utf8(std::string_view bytes);

// Replaces each maximal invalid subsequence with U+FFFD.
std::string lossy_utf8(std::string_view bytes);

// An operating-system path as text: its bytes decoded lossily.
std::string path_to_text(const std::filesystem::path& path);

void append_utf8(std::string& out, char32_t scalar);

// Number of Unicode scalar values of valid UTF-8 text.
std::size_t count_chars(std::string_view text);

// The first `limit` scalar values of `text`; never splits a character.
std::string truncate_chars(std::string_view text, std::size_t limit);

// Unicode White_Space property.
bool is_white_space(char32_t scalar);
// Empty, or made only of White_Space characters.
bool is_blank(std::string_view text);
// Removes leading and trailing White_Space characters.
std::string_view trim_white_space(std::string_view text);

// Unicode Alphabetic property.
bool is_alphabetic(char32_t scalar);
// General category Nd, Nl or No.
bool is_numeric(char32_t scalar);
// The full Unicode lower-case mapping of valid UTF-8 text (root locale), so
// one character may become several.
std::string unicode_lower(std::string_view text);

std::string ascii_lower(std::string_view text);
bool ascii_iequals(std::string_view a, std::string_view b);

// The text after the last dot of a file name, ASCII lower-cased; empty when the
// name has no dot or its only dot is its first character.
std::string file_extension(std::string_view file_name);

}  // namespace trovex
