// Cutting decoded text and code into line windows.
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>
#include <vector>

#include "trovex-core/protocol/passage.h"

namespace trovex {

inline constexpr std::size_t kTextBlockLines = 64;
inline constexpr std::size_t kCodeWindowLines = 128;
inline constexpr std::size_t kCodeWindowStride = 96;
inline constexpr std::size_t kMaxCodeWindows = 10'000;

// Byte offsets where each line of `text` starts, plus text.size() at the end.
// A line ends after its LF (a CR before it stays in the line); a last piece
// without an LF is a line when it is not empty.
std::vector<std::size_t> line_starts(std::string_view text);

// Consecutive blocks of 64 lines, each named by its first line.
std::vector<DocumentPassage> cut_text_blocks(std::string_view text);

// Windows of at most 128 lines starting every 96 lines; no list when more than
// 10,000 windows would be needed.
std::optional<std::vector<DocumentPassage>> cut_code_windows(std::string_view text);

}  // namespace trovex
