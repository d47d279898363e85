/*
 * Checks the text format_error_report builds from an Error: the last context added becomes the
 * headline, and older messages follow under "Caused by", outermost first, unnumbered for one cause
 * and numbered from 0 for more.
 */
#include <gtest/gtest.h>

#include "trovex-cli/error_report.h"

namespace trovex {
namespace {

TEST(ErrorReport, TopMessageOnly) { EXPECT_EQ(format_error_report(Error("Search text cannot be empty")), "Error: Search text cannot be empty\n"); }

TEST(ErrorReport, SingleCauseIndentedFourSpaces) {
  Error e("index root must be a directory");
  e.context("Cannot index folder /tmp/f");
  EXPECT_EQ(format_error_report(e),
            "Error: Cannot index folder /tmp/f\n\nCaused by:\n    index root must be a directory\n");
}

TEST(ErrorReport, NumberedCausesRightAlignedInFiveColumns) {
  Error e("cause 11");
  // Contexts go on from 10 down to 0, so the chain reads cause 0 through cause 11 and reaches
  // two-digit numbers.
  for (int i = 10; i >= 0; --i) e.context("cause " + std::to_string(i));
  e.context("top");
  const std::string report = format_error_report(e);
  EXPECT_TRUE(report.starts_with("Error: top\n\nCaused by:\n    0: cause 0\n    1: cause 1\n")) << report;
  EXPECT_NE(report.find("\n    9: cause 9\n   10: cause 10\n   11: cause 11\n"), std::string::npos) << report;
  EXPECT_TRUE(report.ends_with("cause 11\n"));
}

TEST(ErrorReport, ContinuationLines) {
  Error single("line one\nline two");
  single.context("top");
  EXPECT_EQ(format_error_report(single), "Error: top\n\nCaused by:\n    line one\n    line two\n");
  // Two causes bring in numbering, so continuation lines start seven spaces in, under the text
  // after "1: ".
  Error numbered("inner\nsecond\nthird");
  numbered.context("middle");
  numbered.context("top");
  EXPECT_EQ(format_error_report(numbered),
            "Error: top\n\nCaused by:\n    0: middle\n    1: inner\n       second\n       third\n");
}

}  // namespace
}  // namespace trovex
