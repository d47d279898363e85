/*
 * Tests how request and response records travel as length-prefixed frames over a byte stream. A
 * request is a four-byte little-endian length, the JSON header, then the raw document, whose size
 * comes from the header; a response is one frame of JSON. The expected bytes are built here by
 * le32 and framed, apart from the writers under test. Refusal tables feed hand-made streams
 * through ExactSource, which fails the test on a read past the bytes a case allows, and compare
 * the outermost error message.
 */
#include "trovex-core/protocol/frames.h"

#include <cstdint>
#include <string>

#include <gtest/gtest.h>

#include "trovex-core/protocol/json_codec.h"
#include "trovex-core/protocol/limits.h"
#include "trovex-core/protocol/validate.h"

namespace trovex::protocol {
namespace {

// Low byte goes first: 1'025 is 0x401 and becomes 01 04 00 00. Shifting and masking gives the same
// bytes whatever the host's byte order.
std::string le32(std::uint32_t n) {
  std::string out;
  for (int i = 0; i < 4; ++i) out += static_cast<char>((n >> (8 * i)) & 0xFF);
  return out;
}

// The prefix counts the text alone, not its own four bytes.
std::string framed(const std::string& text) { return le32(static_cast<std::uint32_t>(text.size())) + text; }

// A stream that fails the test if it is read past its bytes: proves that a
// refusal happened before anything further was read.
class ExactSource final : public ByteSource {
 public:
  // Members are initialised in declaration order, so left_ takes the size before bytes is moved
  // into inner_. Declaring inner_ first would measure a moved-from string.
  ExactSource(std::string bytes, bool may_end) : left_(bytes.size()), may_end_(may_end), inner_(std::move(bytes)) {}
  Result<std::size_t> read_some(char* data, std::size_t size) override {
    // Zero bytes stands for the end of the stream, allowed only to cases that expect the reader to
    // hit it.
    if (left_ == 0 && may_end_) return std::size_t{0};
    if (left_ == 0) {
      ADD_FAILURE() << "read past the expected bytes";
      return fail("read past the expected bytes");
    }
    // Asking for no more than left_ keeps the subtraction below from wrapping round.
    const std::size_t got = TROVEX_TRY(inner_.read_some(data, std::min(size, left_)));
    left_ -= got;
    return got;
  }

 private:
  std::size_t left_;
  bool may_end_;
  StringSource inner_;
};

// Success maps to the empty string, so one comparison covers accepted and refused cases alike.
std::string top(const auto& result) { return result ? "" : result.error().message(); }

const std::string kPayload = "PK\x03\x04 document bytes";

RequestHeader header_for(std::string_view payload, ExtractionFormat format = ExtractionFormat::kDocx) {
  return RequestHeader{1, format, payload.size(), sha256_hex(payload)};
}

TEST(RequestFrame, RoundTrip) {
  const RequestHeader header = header_for(kPayload);
  StringSink sink;
  ASSERT_TRUE(write_request_frame(sink, header, kPayload));
  EXPECT_EQ(sink.bytes(), framed(serialize_request_header(header)) + kPayload);

  StringSource source(sink.bytes());
  auto request = read_request_frame(source);
  ASSERT_TRUE(request) << request.error().to_string();
  EXPECT_EQ(request->header, header);
  EXPECT_EQ(request->payload, kPayload);

  // An empty document is a valid request.
  StringSink empty_sink;
  ASSERT_TRUE(write_request_frame(empty_sink, header_for(""), ""));
  StringSource empty_source(empty_sink.bytes());
  auto empty = read_request_frame(empty_source);
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->payload, "");
}

TEST(RequestFrame, WriterValidatesFirstAndWritesNothing) {
  RequestHeader header = header_for(kPayload);
  StringSink sink;
  // Five bytes cannot match the 19 announced, so the header passes and the payload check refuses.
  EXPECT_EQ(top(write_request_frame(sink, header, "other")), "Extraction payload mismatch");
  header.version = 3;
  EXPECT_EQ(top(write_request_frame(sink, header, kPayload)), "Unsupported extraction protocol version");
  // Both refused writes shared this sink, so not even a length prefix went out before the checks.
  EXPECT_EQ(sink.bytes(), "");
}

TEST(RequestFrame, ReaderRefusals) {
  const RequestHeader good = header_for(kPayload);
  const std::string good_text = serialize_request_header(good);
  RequestHeader upper = good;
  // F is outside the lower-case set whatever digit stood there, and the length stays 64.
  upper.input_sha256[0] = 'F';
  RequestHeader big = good;
  big.input_bytes = kMaxInputBytes + 1;
  RequestHeader longer = good;
  longer.input_bytes = kPayload.size() + 5;
  // Trailing spaces are legal JSON white space, so the header grows to the frame limit and still
  // decodes.
  std::string padded = good_text + std::string(kMaxHeaderFrameBytes - good_text.size(), ' ');
  ASSERT_EQ(padded.size(), 1'024u);

  struct Case {
    const char* name;
    std::string stream;
    const char* message;  // "" = accepted
    bool reads_to_end = false;
  };
  // A bad length must be refused on its four bytes alone, and a bad header before the payload is
  // asked for, since those streams hold nothing more.
  const Case cases[] = {
      {"padded header of 1,024 bytes", framed(padded) + kPayload, ""},
      {"header length 0", le32(0), "Extraction frame exceeds budget"},
      {"header length 1,025", le32(1'025), "Extraction frame exceeds budget"},
      {"header length 0xFFFFFFFF", le32(0xFFFFFFFF), "Extraction frame exceeds budget"},
      {"no bytes", "", "Missing extraction frame length", true},
      {"2 of 4 length bytes", le32(100).substr(0, 2), "Missing extraction frame length", true},
      {"ends inside the header", framed(good_text).substr(0, 20), "Truncated extraction frame", true},
      {"upper-case digest, before the document", framed(serialize_request_header(upper)), "Invalid input SHA-256"},
      {"input over budget, before the document", framed(serialize_request_header(big)), "Document input exceeds byte budget"},
      {"more input announced than sent", framed(serialize_request_header(longer)) + kPayload, "Truncated document input", true},
      {"other document bytes", framed(good_text) + "PK\x03\x04 document byteZ", "Extraction payload mismatch"},
  };
  for (const auto& c : cases) {
    ExactSource source(c.stream, c.reads_to_end);
    EXPECT_EQ(top(read_request_frame(source)), c.message) << c.name;
  }
  // Bad JSON in the header is the decoder's error; the frame layer adds nothing.
  StringSource bad(framed(R"({"version":1,"format":"pdf","input_bytes":0,"input_sha256":"a","x":1})"));
  auto refused = read_request_frame(bad);
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().message().find("unknown field"), std::string::npos) << refused.error().message();

  // Three of the four length bytes: the reader puts its own message on top of the failed read,
  // which makes a chain of two.
  StringSource eof(le32(7).substr(0, 3));
  auto missing = read_request_frame(eof);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().chain().size(), 2u) << "the read error stays as the cause";
}

TEST(RequestHeaderParse, OwnGuardAndChecks) {
  // A run of spaces would fail as JSON too; the message shows that the size is tested before
  // decoding.
  EXPECT_EQ(top(parse_request_header(std::string(1'025, ' '))), "Extraction header exceeds byte budget");
  RequestHeader v2 = header_for(kPayload);
  v2.version = 2;
  EXPECT_EQ(top(parse_request_header(serialize_request_header(v2))), "Unsupported extraction protocol version");
  EXPECT_TRUE(parse_request_header(serialize_request_header(header_for(kPayload))));
}

ExtractionResponse response_for(const RequestHeader& h, ExtractionOutcome outcome) {
  return ExtractionResponse{1, h.input_sha256, std::move(outcome)};
}

TEST(ResponseFrame, RoundTripAndWriterChecks) {
  const RequestHeader request = header_for(kPayload);
  // Paragraphs 1 and 3 leave a gap, which the checks allow: numbers need only lie in range.
  const ExtractionResponse response =
      response_for(request, Extracted{{{"one", {"paragraph", 1}}, {"three", {"paragraph", 3}}}});
  StringSink sink;
  ASSERT_TRUE(write_response_frame(sink, response, request));
  EXPECT_EQ(sink.bytes(), framed(serialize_extraction_response(response)));
  StringSource source(sink.bytes());
  auto read = read_response_frame(source, request);
  ASSERT_TRUE(read) << read.error().to_string();
  EXPECT_EQ(*read, response);

  StringSink refused;
  EXPECT_EQ(top(write_response_frame(refused, response_for(request, Rejected{" "}), request)),
            "Invalid extraction rejection");
  // The request is DOCX by header_for's default, so a page location does not fit it.
  EXPECT_EQ(top(write_response_frame(refused, response_for(request, Extracted{{{"p", {"page", 1}}}}), request)),
            "Invalid document source location");
  EXPECT_EQ(refused.bytes(), "");
}

TEST(ResponseFrame, ReaderRefusals) {
  const RequestHeader request = header_for(kPayload);
  const std::string text = serialize_extraction_response(response_for(request, Rejected{"Corrupt DOCX"}));
  struct Case {
    const char* name;
    std::string stream;
    const char* message;
    bool reads_to_end = false;
  };
  const Case cases[] = {
      {"valid", framed(text), ""},
      {"trailing white space inside the frame", framed(text + " \t\n\r"), ""},
      {"length 0", le32(0), "Extraction frame exceeds budget"},
      {"length 13,631,489", le32(13'631'489), "Extraction frame exceeds budget"},
      {"length 0xFFFFFFFF", le32(0xFFFFFFFF), "Extraction frame exceeds budget"},
      {"2 of 4 length bytes", le32(5).substr(0, 2), "Missing extraction frame length", true},
      {"ends inside the frame", framed(text).substr(0, 30), "Truncated extraction frame", true},
      {"other digest", framed(serialize_extraction_response(response_for(header_for("x"), Rejected{"r"}))),
       "Extraction input digest mismatch"},
  };
  for (const auto& c : cases) {
    ExactSource source(c.stream, c.reads_to_end);
    EXPECT_EQ(top(read_response_frame(source, request)), c.message) << c.name;
  }
  StringSource trailing(framed(text + " x"));
  EXPECT_FALSE(read_response_frame(trailing, request));

  // The largest frame is read and decoded.
  std::string largest = text;
  // Padding with spaces keeps the JSON valid at exactly the limit.
  largest.resize(kMaxResponseFrameBytes, ' ');
  StringSource at_bound(framed(largest));
  EXPECT_EQ(top(read_response_frame(at_bound, request)), "");
  // One byte more goes straight to the decoder, so its own size check answers and not the frame
  // length check.
  largest += ' ';
  EXPECT_EQ(top(decode_response_frame(largest, request)), "Extraction response exceeds byte budget");
}

}  // namespace
}  // namespace trovex::protocol
