/*
 * Pins the JSON codec of the protocol records: the exact text it writes and how strictly it reads.
 * Serialized text is compared byte for byte and decoded back to an equal record. The decoders take
 * members in a different order and white space around the value, but refuse missing, repeated or
 * unknown members, wrong types, numbers out of range and bad UTF-8. They judge form alone: version
 * 0 and a digest of one letter decode, because limits on values belong to the validators. The last
 * tests cover raw NUL bytes and deep nesting.
 */
#include "trovex-core/protocol/json_codec.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace trovex::protocol {
namespace {

// Parentheses pick the count-and-character constructor, giving 64 letters; braces would make a
// string of two characters.
const std::string kDigest(64, 'a');

TEST(JsonCodec, RequestHeaderIsCompactInMemberOrder) {
  const RequestHeader header{1, ExtractionFormat::kDocx, 42, kDigest};
  const std::string text = serialize_request_header(header);
  // The text is fixed byte for byte: no spaces, members in declaration order, the format as a
  // lower-case name.
  EXPECT_EQ(text, R"({"version":1,"format":"docx","input_bytes":42,"input_sha256":")" + kDigest + "\"}");
  auto decoded = decode_request_header(text);
  ASSERT_TRUE(decoded) << decoded.error().to_string();
  EXPECT_EQ(*decoded, header);
}

TEST(JsonCodec, ResponseIsCompactWithEscapes) {
  const ExtractionResponse response{
      1, kDigest,
      Extracted{{{"a\tb\nc\x01\xC3\xA9/\"\\\x7F", {"page", 3}}, {"", {"page", 4294967295u}}}}};
  const std::string text = serialize_extraction_response(response);
  // Inside the raw strings \t and \n are a backslash and a letter, as JSON needs; the ordinary
  // literal between them supplies the real bytes of the non-ASCII character and 0x7F.
  EXPECT_EQ(text, R"({"version":1,"input_sha256":")" + kDigest +
                      R"(","outcome":{"status":"extracted","passages":[{"text":"a\tb\nc\u0001)"
                      "\xC3\xA9/\\\"\\\\\x7F"
                      R"(","source":{"kind":"page","number":3}},{"text":"","source":{"kind":"page","number":4294967295}}]}})");
  auto decoded = decode_extraction_response(text);
  ASSERT_TRUE(decoded) << decoded.error().to_string();
  EXPECT_EQ(*decoded, response);

  const ExtractionResponse rejected{1, kDigest, Rejected{"encrypted"}};
  EXPECT_EQ(serialize_extraction_response(rejected),
            R"({"version":1,"input_sha256":")" + kDigest + R"(","outcome":{"status":"rejected","reason":"encrypted"}})");
  EXPECT_EQ(decode_extraction_response(serialize_extraction_response(rejected)).value(), rejected);

  const ExtractionResponse empty{1, kDigest, Extracted{}};
  const std::string empty_text = serialize_extraction_response(empty);
  // An empty list is still written out, since the decoder refuses an extracted outcome without
  // passages.
  EXPECT_NE(empty_text.find(R"("passages":[])"), std::string::npos);
  EXPECT_EQ(decode_extraction_response(empty_text).value(), empty);
}

// The envelope around the outcome is valid, so a refusal comes from the outcome itself.
std::string response_with_outcome(const std::string& outcome) {
  return R"({"version":1,"input_sha256":"x","outcome":)" + outcome + "}";
}

TEST(JsonCodec, AcceptsAnyMemberOrderAndSurroundingWhitespace) {
  // 18446744073709551615 is the largest unsigned 64-bit value and would be rounded if it passed
  // through a double.
  auto header = decode_request_header(
      " \t\r\n{\"input_sha256\":\"ab\",\"input_bytes\":18446744073709551615,\"format\":\"pdf\",\"version\":0} \t\r\n");
  ASSERT_TRUE(header) << header.error().to_string();
  EXPECT_EQ(header->input_bytes, 18446744073709551615ull);
  EXPECT_EQ(header->version, 0u);
  EXPECT_EQ(header->format, ExtractionFormat::kPdf);

  // Status comes after passages here, so the decoder cannot count on knowing the kind of outcome
  // before it meets the outcome's members.
  auto response = decode_extraction_response(
      R"({"outcome":{"passages":[{"source":{"number":7,"kind":"paragraph"},"text":"t"}],"status":"extracted"},)"
      R"("input_sha256":"x","version":1})");
  ASSERT_TRUE(response) << response.error().to_string();
  const auto& passages = std::get<Extracted>(response->outcome).passages;
  ASSERT_EQ(passages.size(), 1u);
  EXPECT_EQ(passages[0], (DocumentPassage{"t", {"paragraph", 7}}));

  auto rejected = decode_extraction_response(response_with_outcome(R"({"reason":"r","status":"rejected"})"));
  ASSERT_TRUE(rejected);
  EXPECT_EQ(std::get<Rejected>(rejected->outcome).reason, "r");
}

TEST(JsonCodec, RefusesMalformedRequestHeaders) {
  const std::string d = "\"" + kDigest + "\"";
  // Range cases sit one past the type: 4294967296 is 2^32 and 18446744073709551616 is 2^64. Whole
  // numbers must be plain digits, so 1.0, 1e0 and -0 are refused although their values would fit.
  const char* cases[] = {
      "",
      "{}",
      R"({"version":1,"format":"pdf","input_bytes":0})",                                  // missing
      R"({"version":1,"version":1,"format":"pdf","input_bytes":0,"input_sha256":"a"})",   // duplicate
      R"({"version":1,"format":"pdf","input_bytes":0,"input_sha256":"a","x":null})",      // unknown
      R"({"version":1,"format":"PDF","input_bytes":0,"input_sha256":"a"})",               // variant case
      R"({"version":1,"format":"Pdf","input_bytes":0,"input_sha256":"a"})",
      R"({"version":1,"format":{"pdf":null},"input_bytes":0,"input_sha256":"a"})",
      R"({"version":1.0,"format":"pdf","input_bytes":0,"input_sha256":"a"})",             // fraction
      R"({"version":1e0,"format":"pdf","input_bytes":0,"input_sha256":"a"})",             // exponent
      R"({"version":-1,"format":"pdf","input_bytes":0,"input_sha256":"a"})",              // negative
      R"({"version":-0,"format":"pdf","input_bytes":0,"input_sha256":"a"})",
      R"({"version":4294967296,"format":"pdf","input_bytes":0,"input_sha256":"a"})",      // u32 range
      R"({"version":1,"format":"pdf","input_bytes":18446744073709551616,"input_sha256":"a"})",
      R"({"version":"1","format":"pdf","input_bytes":0,"input_sha256":"a"})",             // type
      R"({"version":1,"format":"pdf","input_bytes":0,"input_sha256":1})",
      R"({"version":1,"format":"pdf","input_bytes":0,"input_sha256":"a"} x)",             // trailing
      R"({"version":1,"format":"pdf","input_bytes":0,"input_sha256":"a"}{})",
      "\xEF\xBB\xBF{\"version\":1,\"format\":\"pdf\",\"input_bytes\":0,\"input_sha256\":\"a\"}",  // BOM
      "{\"version\":1,\"format\":\"pdf\",\"input_bytes\":0,\"input_sha256\":\"a\xFF\"}",          // UTF-8
      "{\"version\":1,\"format\":\"pdf\",\"input_bytes\":0,\"input_sha256\":\"a\x01\"}",          // raw control
      R"({"version":1,"format":"pdf","input_bytes":0,"input_sha256":"\ud800"})",          // lone surrogate
      R"([1,"pdf",0,"a"])",                                                               // array form
      R"({"version":1,"format":"pdf","input_bytes":0,"input_sha256":"a",})",
  };
  // These are C strings, which end at the first zero byte, so raw NUL input needs the std::string
  // test further down.
  for (const char* text : cases) EXPECT_FALSE(decode_request_header(text)) << text;
  // Escaped member names are compared after decoding.
  EXPECT_TRUE(decode_request_header(R"({"vers\u0069on":1,"format":"pdf","input_bytes":0,"input_sha256":"a"})"));
  EXPECT_FALSE(decode_request_header(R"({"vers\u0069on":1,"version":1,"format":"pdf","input_bytes":0,"input_sha256":"a"})"));
}

TEST(JsonCodec, RefusesMalformedResponsesAtEveryLevel) {
  // Valid by itself: two copies go before a bad element to show that good ones do not rescue the
  // list.
  const std::string passage = R"({"text":"t","source":{"kind":"page","number":1}})";
  // Status decides which members the outcome may hold: extracted needs passages and refuses
  // reason, rejected the reverse. The later cases move the fault down into a passage and then its
  // source.
  const std::string cases[] = {
      R"({"version":1,"input_sha256":"x"})",
      R"({"version":1,"input_sha256":"x","outcome":{"status":"rejected","reason":"r"},"extra":1})",
      response_with_outcome(R"({"status":"extracted"})"),
      response_with_outcome(R"({"passages":[]})"),
      response_with_outcome(R"({"status":"extracted","passages":[],"reason":"r"})"),
      response_with_outcome(R"({"status":"rejected","reason":"r","passages":[]})"),
      response_with_outcome(R"({"status":"rejected","status":"rejected","reason":"r"})"),
      response_with_outcome(R"({"status":"done","reason":"r"})"),
      response_with_outcome(R"({"status":1,"reason":"r"})"),
      response_with_outcome(R"({"status":"rejected","reason":"r","x":[]})"),
      response_with_outcome(R"({"status":"extracted","passages":{}})"),
      response_with_outcome(R"({"status":"extracted","passages":[1]})"),
      response_with_outcome(R"({"status":"extracted","passages":[{"text":"t"}]})"),
      response_with_outcome(R"({"status":"extracted","passages":[{"text":"t","source":{"kind":"page","number":1},"page":1}]})"),
      response_with_outcome(R"({"status":"extracted","passages":[{"text":"t","source":{"kind":"page","number":1,"x":0}}]})"),
      response_with_outcome(R"({"status":"extracted","passages":[{"text":"t","source":{"kind":"page"}}]})"),
      response_with_outcome(R"({"status":"extracted","passages":[{"text":"t","source":{"kind":"page","number":1.0}}]})"),
      response_with_outcome(R"({"status":"extracted","passages":[{"text":"t","source":{"kind":"page","number":-1}}]})"),
      response_with_outcome(R"({"status":"extracted","passages":[{"text":"t","source":{"kind":"page","number":4294967296}}]})"),
      // A bad element anywhere refuses the whole list.
      response_with_outcome(R"({"status":"extracted","passages":[)" + passage + "," + passage + R"(,{"text":1}]})"),
  };
  for (const auto& text : cases) EXPECT_FALSE(decode_extraction_response(text)) << text;
}

TEST(JsonCodec, RawNulByteIsRefusedAnywhereAtBothEnds) {
  const RequestHeader header{1, ExtractionFormat::kPdf, 0, kDigest};
  const std::string request = serialize_request_header(header);
  const std::string response = serialize_extraction_response({1, kDigest, Extracted{{{"t", {"page", 1}}}}});
  // Both texts decode unchanged, so the refusals below are due to the inserted byte.
  ASSERT_TRUE(decode_request_header(request));
  ASSERT_TRUE(decode_extraction_response(response));
  // After the value, in trailing whitespace, between tokens, inside a string.
  auto variants = [](const std::string& text) {
    // In the request the first colon follows version and the next quote opens the name format, so
    // the last variant puts the NUL inside a member name; in the response it falls in
    // input_sha256.
    const std::size_t colon = text.find(':');
    const std::size_t quote = text.find('"', colon);
    // The count-and-character form is needed because a bare "\0" literal would be taken as an
    // empty C string and add nothing.
    return std::vector<std::string>{
        text + std::string(1, '\0') + "junk",
        text + " " + std::string(1, '\0'),
        text.substr(0, colon + 1) + std::string(1, '\0') + text.substr(colon + 1),
        text.substr(0, quote + 1) + std::string(1, '\0') + text.substr(quote + 1),
    };
  };
  for (const std::string& text : variants(request)) {
    auto decoded = decode_request_header(text);
    ASSERT_FALSE(decoded) << text.size();
    // The message must name NUL, so that a general syntax error does not pass for this check.
    EXPECT_NE(decoded.error().message().find("NUL"), std::string::npos) << decoded.error().message();
  }
  for (const std::string& text : variants(response)) EXPECT_FALSE(decode_extraction_response(text)) << text.size();
}

// nested(2) gives [[]]: the brackets balance, so the text is well-formed at whatever depth.
std::string nested(std::size_t levels) {
  return std::string(levels, '[') + std::string(levels, ']');
}

TEST(JsonCodec, NestingIsBoundedWithoutRecursion) {
  // The record is the first level, so an unknown member holding 126 or 127
  // nested arrays reaches 127 and 128 levels; both fail as members, neither
  // nor a far deeper value may exhaust the stack.
  for (const std::size_t levels : {126u, 127u, 100'000u}) {
    EXPECT_FALSE(decode_extraction_response(R"({"x":)" + nested(levels) + "}")) << levels;
    EXPECT_FALSE(decode_request_header(R"({"version":)" + nested(levels) + "}")) << levels;
  }
  auto deep = decode_request_header(nested(200));
  ASSERT_FALSE(deep);
}

}  // namespace
}  // namespace trovex::protocol
