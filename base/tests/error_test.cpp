/*
 * Checks how an error gathers layers of context and how the try macro carries a failure up through
 * its callers. parse_positive makes the failure, doubled adds a layer on the way out, and the
 * tests read the chain back by message, kind and code.
 */
#include "base/error.h"

#include <gtest/gtest.h>

namespace trovex {
namespace {

Result<int> parse_positive(int v) {
  if (v <= 0) return failf("{} is not positive", v);
  return v;
}

Result<int> doubled(int v) {
  const int x = TROVEX_TRY_CTX(parse_positive(v), "read value");
  return 2 * x;
}

TEST(Error, ContextPushesTopIntoCausesOutermostFirst) {
  Error e = Error::io(ENOENT);
  e.context("read file").context("Cannot index folder /x");
  ASSERT_EQ(e.chain().size(), 3u);
  EXPECT_EQ(e.message(), "Cannot index folder /x");
  EXPECT_EQ(e.causes()[0].message, "read file");
  EXPECT_EQ(e.causes()[1].message, "No such file or directory (os error 2)");
  EXPECT_TRUE(e.is_io());
  // The code belongs to the innermost layer, although two context layers lie above it.
  EXPECT_EQ(e.io_code(), ENOENT);
  EXPECT_FALSE(Error("plain").is_io());
}

TEST(Error, TryMacrosPropagateWithContext) {
  EXPECT_EQ(doubled(3).value(), 6);
  const auto r = doubled(-1);
  ASSERT_FALSE(r);
  // parse_positive(-1) fails, so doubled returns before the multiplication with "read value" put
  // in front.
  EXPECT_EQ(r.error().to_string(), "read value: -1 is not positive");
}

TEST(Error, KindsAreFoundBeneathContextLayers) {
  for (const ErrorKind kind : {ErrorKind::kWorkerTransport, ErrorKind::kInference}) {
    Error e(ErrorLayer{kind, 0, "worker said no"});
    e.context("Cannot embed passage");
    EXPECT_TRUE(e.has_kind(kind));
    EXPECT_FALSE(e.is_io());
    EXPECT_EQ(e.to_string(), "Cannot embed passage: worker said no");
  }
  // The same text without the kind must not match.
  EXPECT_FALSE(Error("worker said no").has_kind(ErrorKind::kInference));
}

}  // namespace
}  // namespace trovex
