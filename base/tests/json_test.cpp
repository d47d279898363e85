/*
 * Checks the two JSON writing helpers against exact output: the text of doubles and the escaping
 * of strings.
 */
#include "base/json.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace trovex {
namespace {

// Whole numbers keep ".0" and negative zero keeps its sign. The switch to exponents is pinned on
// both sides: 0.00001 and 1e15 are written out, 1e-6 and 1e16 are not. NaN and the infinities
// become null, since JSON has no form for them.
TEST(Json, FloatFormat) {
  const std::pair<double, const char*> cases[] = {
      {1.0, "1.0"},       {2.0, "2.0"},          {100.0, "100.0"},     {0.00025, "0.00025"},
      {0.00001, "0.00001"}, {0.000001, "1e-6"},  {1.5e-7, "1.5e-7"},   {1e16, "1e16"},
      {1e20, "1e20"},     {2.5e20, "2.5e20"},    {1e15, "1000000000000000.0"},
      {0.0, "0.0"},       {-0.0, "-0.0"},        {-1.25, "-1.25"},     {0.1, "0.1"},
      {123.456, "123.456"}, {-3.5e-9, "-3.5e-9"},
      {std::numeric_limits<double>::quiet_NaN(), "null"},
      {std::numeric_limits<double>::infinity(), "null"},
      {-std::numeric_limits<double>::infinity(), "null"},
  };
  for (const auto& [value, text] : cases) EXPECT_EQ(json::format_double(value), text) << value;
}

TEST(Json, StringEscaping) {
  std::string out;
  // The input is 16 bytes long. The slash, 0x7F and the two UTF-8 bytes pass through unescaped.
  json::append_string(out, std::string("q\"t\tu\x01/\\\x7F\xC3\xA9\b\f\n\r\x1F", 16));
  EXPECT_EQ(out, "\"q\\\"t\\tu\\u0001/\\\\\x7F\xC3\xA9\\b\\f\\n\\r\\u001f\"");
}

}  // namespace
}  // namespace trovex
