/*
 * Cuts text into passages made of whole lines, each labelled with the number of its first line.
 * Both cutters first build a table of line offsets and then slice the text by index into it. Text
 * blocks follow one another without overlap, while code windows start one stride apart and are
 * refused as a whole when there would be too many.
 */
#include "trovex-core/reconcile/passage_cutting.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>

namespace trovex {

// The last element is the text size, an end mark and not a line: "a\nb" gives 0, 2, 3 for two
// lines, "a\n" gives 0, 2 for one, and empty text gives only 0.
std::vector<std::size_t> line_starts(std::string_view text) {
  std::vector<std::size_t> starts;
  std::size_t pos = 0;
  while (pos < text.size()) {
    starts.push_back(pos);
    const void* lf = std::memchr(text.data() + pos, '\n', text.size() - pos);
    pos = lf == nullptr ? text.size() : static_cast<std::size_t>(static_cast<const char*>(lf) - text.data()) + 1;
  }
  starts.push_back(text.size());
  return starts;
}

namespace {

// `end` is exclusive and may equal the line count, because the end mark supplies that offset. Line
// feeds stay in the passage.
DocumentPassage make_passage(std::string_view text, const std::vector<std::size_t>& starts, std::size_t first,
                             std::size_t end) {
  const std::size_t from = starts[first];
  const std::size_t to = starts[end];
  return DocumentPassage{std::string(text.substr(from, to - from)),
                         SourceLocation{"line", static_cast<std::uint32_t>(first + 1)}};
}

}  // namespace

std::vector<DocumentPassage> cut_text_blocks(std::string_view text) {
  const auto starts = line_starts(text);
  const std::size_t lines = starts.size() - 1;
  std::vector<DocumentPassage> passages;
  // Division rounding up, so a shorter last block is counted too.
  passages.reserve((lines + kTextBlockLines - 1) / kTextBlockLines);
  for (std::size_t first = 0; first < lines; first += kTextBlockLines)
    passages.push_back(make_passage(text, starts, first, std::min(first + kTextBlockLines, lines)));
  return passages;
}

std::optional<std::vector<DocumentPassage>> cut_code_windows(std::string_view text) {
  const auto starts = line_starts(text);
  const std::size_t lines = starts.size() - 1;
  std::vector<DocumentPassage> passages;
  // Without this, empty text would count as one window and yield an empty passage.
  if (lines == 0) return passages;
  // Count first so that an oversized file allocates no window text at all.
  const std::size_t windows =
      lines <= kCodeWindowLines ? 1 : 1 + (lines - kCodeWindowLines + kCodeWindowStride - 1) / kCodeWindowStride;
  if (windows > kMaxCodeWindows) return std::nullopt;
  passages.reserve(windows);
  for (std::size_t first = 0;; first += kCodeWindowStride) {
    passages.push_back(make_passage(text, starts, first, std::min(first + kCodeWindowLines, lines)));
    // Stopping at the first window that reaches the end avoids a further one holding only lines
    // already covered.
    if (first + kCodeWindowLines >= lines) break;
  }
  return passages;
}

}  // namespace trovex
