/*
 * Checks a strict JSON reader that has two entries: parse_strict builds a tree of StrictValue, and
 * drive_sax feeds events to a handler supplied by the caller. Both take a depth limit and report
 * failures as a ReadFailureKind, so most tests compare kinds rather than wording. The tree tests
 * cover refusals, nesting, number kinds and repeated names; the last test shows that the handler
 * route keeps the same rules.
 */
#include "base/json_reader.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace trovex::json {
namespace {

using namespace std::string_literals;
using Kind = StrictValue::Kind;

TEST(JsonReader, RefusesWhatIsNotExactlyOneValue) {
  struct Case {
    // Cases with an embedded NUL use the s suffix, because a conversion from const char* would
    // stop at the NUL and drop the very byte under test.
    std::string text;
    ReadFailureKind kind;
    // Byte offset from zero, compared only for kNulByte. In {"a":1} followed by a NUL the object
    // fills bytes 0 to 6, so the NUL is at 7.
    std::size_t position = 0;
  } cases[] = {
      // The library's lexer takes a NUL between tokens for the end of input.
      {"{}\0junk"s, ReadFailureKind::kNulByte, 2},
      {"{\"a\":1}\0"s, ReadFailureKind::kNulByte, 7},
      {"[1,\0 2]"s, ReadFailureKind::kNulByte, 3},
      {"\"a\0b\""s, ReadFailureKind::kNulByte, 2},
      {"\0"s, ReadFailureKind::kNulByte, 0},
      {"\xEF\xBB\xBF{}", ReadFailureKind::kSyntax},
      {"", ReadFailureKind::kSyntax},
      {"   ", ReadFailureKind::kSyntax},
      {"{\"a\":", ReadFailureKind::kSyntax},
      {"[1,]", ReadFailureKind::kSyntax},
      {"{\"a\" 1}", ReadFailureKind::kSyntax},
      {"\"\xFF\"", ReadFailureKind::kSyntax},
      {"\"\x01\"", ReadFailureKind::kSyntax},
      {"\"\\ud800\"", ReadFailureKind::kSyntax},
      {"1e999", ReadFailureKind::kSyntax},
      {"// note\n{}", ReadFailureKind::kSyntax},
      {"{} x", ReadFailureKind::kTrailingData},
      {"{}{}", ReadFailureKind::kTrailingData},
      {"1 2", ReadFailureKind::kTrailingData},
      {"{}\f", ReadFailureKind::kTrailingData},
      {"{} \"open", ReadFailureKind::kTrailingData},
  };
  for (const auto& c : cases) {
    // A limit of 8 is well above the nesting in these texts, so depth cannot be the cause of a
    // refusal.
    auto parsed = parse_strict(c.text, 8);
    ASSERT_FALSE(parsed) << c.text;
    EXPECT_EQ(parsed.error().kind, c.kind) << c.text << ": " << parsed.error().detail;
    EXPECT_FALSE(parsed.error().detail.empty()) << c.text;
    if (c.kind == ReadFailureKind::kNulByte) {
      EXPECT_EQ(parsed.error().position, c.position) << c.text;
    }
  }
  // Only space, tab, LF and CR may surround the value.
  EXPECT_TRUE(parse_strict(" \t\r\n{} \t\r\n", 8));
}

TEST(JsonReader, DepthIsCappedAtTheBoundaryWithoutRecursion) {
  // nested(3) yields [[[]]], so the argument is exactly the number of open containers at the
  // deepest point.
  auto nested = [](std::size_t levels) { return std::string(levels, '[') + std::string(levels, ']'); };
  EXPECT_TRUE(parse_strict(nested(3), 3));
  // Objects and arrays count alike: the outer object, the array under "a" and the object inside it
  // make three levels.
  EXPECT_TRUE(parse_strict(R"({"a":[{}],"b":{"c":[]}})", 3));
  // The second text opens object, array, object, array, which is four levels against a limit of
  // three. The last one is 200,000 bytes long and must fail with the same kind as a text just one
  // level over.
  for (const std::string& text : {nested(4), R"({"a":[{"b":[]}]})"s, nested(100'000)}) {
    auto parsed = parse_strict(text, 3);
    ASSERT_FALSE(parsed) << text.size();
    EXPECT_EQ(parsed.error().kind, ReadFailureKind::kTooDeep);
  }
}

// The spelling decides the kind: a minus sign gives kInteger even for -0, and a fraction or
// exponent gives kFloat even for a whole number such as 768.0. An integer above 2^64 - 1 also
// becomes kFloat, as the last case shows by going one past the largest unsigned value.
TEST(JsonReader, NumbersKeepTheirKindAndFloatsTheirText) {
  struct Case {
    const char* text;
    Kind kind;
  } cases[] = {
      {"768", Kind::kUnsigned},    {"0", Kind::kUnsigned},     {"18446744073709551615", Kind::kUnsigned},
      {"-5", Kind::kInteger},      {"-0", Kind::kInteger},     {"768.0", Kind::kFloat},
      {"7.68e2", Kind::kFloat},    {"1E0", Kind::kFloat},      {"18446744073709551616", Kind::kFloat},
  };
  for (const auto& c : cases) {
    auto parsed = parse_strict(c.text, 1);
    ASSERT_TRUE(parsed) << c.text;
    EXPECT_EQ(parsed->kind, c.kind) << c.text;
    if (c.kind == Kind::kFloat) {
      // The source text is kept, so 7.68e2 stays as written and is not turned into 768.0.
      EXPECT_EQ(parsed->text, c.text);
    }
  }
  EXPECT_EQ(parse_strict("18446744073709551615", 1)->unsigned_number, 18446744073709551615ull);
  EXPECT_EQ(parse_strict("-9223372036854775808", 1)->integer_number, INT64_MIN);
  EXPECT_EQ(parse_strict("7.68e2", 1)->float_number, 768.0);
}

TEST(JsonReader, ObjectsKeepEveryMemberInOrderAndLookupsReportRepeats) {
  auto parsed = parse_strict(R"({"a":1,"b":[true,null,"x\n"],"\u0061":{"c":-1}})", 4);
  ASSERT_TRUE(parsed);
  const StrictValue& root = *parsed;
  ASSERT_TRUE(root.is(Kind::kObject));
  ASSERT_EQ(root.members.size(), 3u);
  EXPECT_EQ(root.members[0].name, "a");
  EXPECT_EQ(root.members[1].name, "b");
  EXPECT_EQ(root.members[2].name, "a");  // names are compared decoded

  // For a repeated name, unique_member sets the flag and still points at the first value, here 1.
  // last_member gives the later one, here the object holding "c".
  const UniqueMember a = root.unique_member("a");
  EXPECT_TRUE(a.repeated);
  ASSERT_NE(a.value, nullptr);
  EXPECT_EQ(a.value->unsigned_number, 1u);
  ASSERT_NE(root.last_member("a"), nullptr);
  EXPECT_TRUE(root.last_member("a")->is(Kind::kObject));
  EXPECT_EQ(root.last_member("a")->unique_member("c").value->integer_number, -1);

  const UniqueMember b = root.unique_member("b");
  EXPECT_FALSE(b.repeated);
  ASSERT_NE(b.value, nullptr);
  ASSERT_EQ(b.value->elements.size(), 3u);
  EXPECT_TRUE(b.value->elements[0].boolean);
  EXPECT_TRUE(b.value->elements[1].is(Kind::kNull));
  EXPECT_EQ(b.value->elements[2].text, "x\n");

  // An absent name gives a null pointer from both lookups, so callers must test it before use.
  EXPECT_EQ(root.unique_member("z").value, nullptr);
  EXPECT_EQ(root.last_member("z"), nullptr);
}

// Records the events it sees and refuses a chosen key.
struct RecordingHandler {
  using json = nlohmann::json;
  // One entry for each callback, in call order.
  std::vector<std::string> events;
  std::string refused_key;

  // The callbacks have the shape of nlohmann's SAX interface without parse_error; failures come
  // back in the result of drive_sax instead.
  bool null() { return note("null"); }
  bool boolean(bool) { return note("bool"); }
  bool number_integer(json::number_integer_t) { return note("int"); }
  bool number_unsigned(json::number_unsigned_t) { return note("uint"); }
  // The raw spelling is recorded, so the trailing zero in 1.50 can be checked.
  bool number_float(json::number_float_t, const json::string_t& raw) { return note("float " + raw); }
  bool string(json::string_t& value) { return note("string " + value); }
  bool binary(json::binary_t&) { return note("binary"); }
  // The name is recorded before it is compared, so a refused key still shows up in events.
  bool key(json::string_t& name) { return note("key " + name) && name != refused_key; }
  bool start_object(std::size_t) { return note("{"); }
  bool end_object() { return note("}"); }
  bool start_array(std::size_t) { return note("["); }
  bool end_array() { return note("]"); }
  // Returning true tells the parser to go on, which lets each callback end with this call.
  bool note(std::string event) {
    events.push_back(std::move(event));
    return true;
  }
};

TEST(JsonReader, SaxDriverAppliesTheSameRulesToTheCallersHandler) {
  RecordingHandler handler;
  ASSERT_TRUE(drive_sax(R"({"n":[1.50,2]})", 2, handler));
  EXPECT_EQ(handler.events, (std::vector<std::string>{"{", "key n", "[", "float 1.50", "uint", "]", "}"}));

  // A NUL is refused before the handler hears of the text.
  RecordingHandler early;
  auto nul = drive_sax("{}\0"s, 2, early);
  ASSERT_FALSE(nul);
  EXPECT_EQ(nul.error().kind, ReadFailureKind::kNulByte);
  EXPECT_TRUE(early.events.empty());

  // The handler's own refusal stops the parse as such, not as bad JSON.
  RecordingHandler refusing;
  // The first key "ok" passes and "bad" then makes key() return false, which must surface as
  // kRefused and not as kSyntax.
  refusing.refused_key = "bad";
  auto refused = drive_sax(R"({"ok":1,"bad":2})", 2, refusing);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, ReadFailureKind::kRefused);

  RecordingHandler deep;
  // The third bracket goes past the limit of two.
  auto too_deep = drive_sax("[[[]]]", 2, deep);
  ASSERT_FALSE(too_deep);
  EXPECT_EQ(too_deep.error().kind, ReadFailureKind::kTooDeep);
}

}  // namespace
}  // namespace trovex::json
