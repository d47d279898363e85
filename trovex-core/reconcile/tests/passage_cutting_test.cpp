/*
 * Pins down where text is cut. Code goes into windows of up to 128 lines that start every 96, so
 * neighbours share 32; other text goes into blocks of 64 without overlap. Since each generated
 * line carries its own number, an expected passage can be rebuilt from its first and last line
 * alone.
 */
#include "trovex-core/reconcile/passage_cutting.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "trovex-core/reconcile/tests/test_tree.h"

namespace trovex {
namespace {

using testing::lines;

struct Span {
  std::uint32_t first;  // 1-based
  std::uint32_t last;
};

// The text of lines first..last of lines(n).
std::string expected_text(const Span& span) {
  std::string out;
  for (std::uint32_t i = span.first; i <= span.last; ++i) out += "line " + std::to_string(i) + "\n";
  return out;
}

// The sizes are asserted first because the loop indexes passages by the expected count.
void expect_spans(const std::vector<DocumentPassage>& passages, const std::vector<Span>& spans) {
  ASSERT_EQ(passages.size(), spans.size());
  for (std::size_t i = 0; i < spans.size(); ++i) {
    EXPECT_EQ(passages[i].source, (SourceLocation{"line", spans[i].first})) << i;
    EXPECT_EQ(passages[i].text, expected_text(spans[i])) << i;
  }
}

TEST(PassageCutting, CodeWindowBoundaries) {
  const struct {
    std::size_t lines;
    std::vector<Span> windows;
  } cases[] = {
      {0, {}},
      {1, {{1, 1}}},
      {128, {{1, 128}}},
      {129, {{1, 128}, {97, 129}}},
      {224, {{1, 128}, {97, 224}}},
      {225, {{1, 128}, {97, 224}, {193, 225}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.lines);
    auto windows = cut_code_windows(lines(c.lines));
    ASSERT_TRUE(windows.has_value());
    expect_spans(*windows, c.windows);
  }
}

TEST(PassageCutting, TextBlockBoundaries) {
  const struct {
    std::size_t lines;
    std::vector<Span> blocks;
  } cases[] = {
      {0, {}},
      {64, {{1, 64}}},
      {65, {{1, 64}, {65, 65}}},
      {128, {{1, 64}, {65, 128}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.lines);
    expect_spans(cut_text_blocks(lines(c.lines)), c.blocks);
  }
}

TEST(PassageCutting, LineEndsStayInThePassage) {
  // CR LF and a last line without LF pass through unchanged; lone CRs do not
  // end a line.
  const std::string text = "a\r\nb\rc\r\n\r\nlast";
  auto blocks = cut_text_blocks(text);
  ASSERT_EQ(blocks.size(), 1u);
  EXPECT_EQ(blocks[0].text, text);
  // The lines take 3, 5, 2 and 4 bytes; the last entry, 14, is the end of the text and not a
  // further line.
  EXPECT_EQ(line_starts(text), (std::vector<std::size_t>{0, 3, 8, 10, 14}));

  auto code = cut_code_windows("a\nb");
  ASSERT_TRUE(code.has_value());
  ASSERT_EQ(code->size(), 1u);
  EXPECT_EQ((*code)[0], (DocumentPassage{"a\nb", {"line", 1}}));
  // A trailing LF makes no empty last line.
  EXPECT_EQ(line_starts("x\n").size(), 2u);
}

TEST(PassageCutting, CodeWindowCountLimit) {
  // 960,032 lines need exactly 10,000 windows; one line more needs 10,001.
  const std::string at_limit(960'032, '\n');
  auto windows = cut_code_windows(at_limit);
  ASSERT_TRUE(windows.has_value());
  EXPECT_EQ(windows->size(), 10'000u);
  EXPECT_EQ(windows->back().source.number, 96u * 9'999 + 1);
  EXPECT_EQ(windows->back().text.size(), 960'032u - 96u * 9'999);
  // Going over the limit fails the whole cut; no shortened list is returned.
  EXPECT_FALSE(cut_code_windows(at_limit + "\n").has_value());
}

}  // namespace
}  // namespace trovex
