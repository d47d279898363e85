/*
 * Turns protocol records into framed bytes and back, with the JSON left to the codec and the
 * content rules to the validators. Writers validate and serialise before the first byte goes out.
 * Readers take the length, check it, read that many bytes, then decode and validate. A request
 * carries its document bytes straight after the header frame, sized by the header's input_bytes.
 */
#include "trovex-core/protocol/frames.h"

#include <cstdint>
#include <new>

#include "trovex-core/protocol/json_codec.h"
#include "trovex-core/protocol/limits.h"
#include "trovex-core/protocol/validate.h"

namespace trovex::protocol {

namespace {

std::string encode_length(std::uint32_t n) {
  std::string out(4, '\0');
  // Lowest byte first: 300 (0x012C) becomes 2C 01 00 00.
  for (int i = 0; i < 4; ++i) out[static_cast<std::size_t>(i)] = static_cast<char>((n >> (8 * i)) & 0xFF);
  return out;
}

std::uint32_t decode_length(const char* bytes) {
  std::uint32_t n = 0;
  // Without the unsigned cast, a byte of 0x80 or more could be sign-extended where char is signed,
  // and would overwrite the higher bits.
  for (int i = 3; i >= 0; --i) n = (n << 8) | static_cast<unsigned char>(bytes[i]);
  return n;
}

// An exact, zero-filled buffer whose allocation failure is an error value.
Result<std::string> reserve_exact(std::size_t size) {
  try {
    return std::string(size, '\0');
  } catch (const std::bad_alloc&) {
    return fail("memory allocation failed");
  } catch (const std::length_error&) {
    return fail("memory allocation failed");
  }
}

// Reads a length prefix and the frame it announces, bounded by 1..=`bound`.
Result<std::string> read_bounded_frame(ByteSource& source, std::size_t bound) {
  char prefix[4];
  TROVEX_TRY_CTX(read_exact(source, prefix, sizeof prefix), "Missing extraction frame length");
  const std::uint32_t length = decode_length(prefix);
  // A length of 0 is refused as well, since an empty text holds no JSON record.
  if (length == 0 || length > bound) return fail("Extraction frame exceeds budget");
  std::string frame = TROVEX_TRY_CTX(reserve_exact(length), "Cannot allocate bounded extraction frame");
  TROVEX_TRY_CTX(read_exact(source, frame.data(), frame.size()), "Truncated extraction frame");
  return frame;
}

}  // namespace

Status write_request_frame(ByteSink& sink, const RequestHeader& header, std::string_view payload) {
  // Checked before any write, so a refused request leaves nothing in the sink.
  TROVEX_TRY(validate_request_payload(header, payload));
  const std::string text = serialize_request_header(header);
  // This bound also keeps the cast to 32 bits below lossless.
  if (text.empty() || text.size() > kMaxHeaderFrameBytes) return fail("Extraction frame exceeds budget");
  TROVEX_TRY(sink.write_all(encode_length(static_cast<std::uint32_t>(text.size()))));
  TROVEX_TRY(sink.write_all(text));
  // The payload has no length prefix of its own; the reader sizes it from the header.
  TROVEX_TRY(sink.write_all(payload));
  return {};
}

Result<ExtractionResponse> read_response_frame(ByteSource& source, const RequestHeader& request) {
  const std::string frame = TROVEX_TRY(read_bounded_frame(source, kMaxResponseFrameBytes));
  return decode_response_frame(frame, request);
}

Result<ExtractionResponse> decode_response_frame(std::string_view text, const RequestHeader& request) {
  // Repeated here because callers can pass text that did not come through read_bounded_frame.
  if (text.size() > kMaxResponseFrameBytes) return fail("Extraction response exceeds byte budget");
  ExtractionResponse response = TROVEX_TRY(decode_extraction_response(text));
  TROVEX_TRY(validate_response(response, request));
  return response;
}

Result<RequestHeader> parse_request_header(std::string_view text) {
  if (text.size() > kMaxHeaderFrameBytes) return fail("Extraction header exceeds byte budget");
  RequestHeader header = TROVEX_TRY(decode_request_header(text));
  TROVEX_TRY(validate_request_header(header));
  return header;
}

Result<RequestFrame> read_request_frame(ByteSource& source) {
  RequestFrame request;
  {
    // The inner scope frees the header text before the document buffer is allocated.
    const std::string text = TROVEX_TRY(read_bounded_frame(source, kMaxHeaderFrameBytes));
    request.header = TROVEX_TRY(parse_request_header(text));
  }
  // input_bytes has passed its bound above, so it fits a size_t.
  const auto size = static_cast<std::size_t>(request.header.input_bytes);
  if (size > 0) {
    request.payload = TROVEX_TRY_CTX(reserve_exact(size), "Cannot allocate bounded document input");
    TROVEX_TRY_CTX(read_exact(source, request.payload.data(), size), "Truncated document input");
  }
  // Runs last because it needs the whole payload; an empty document skips the read above but is
  // still validated.
  TROVEX_TRY(validate_request_payload(request.header, request.payload));
  return request;
}

Status write_response_frame(ByteSink& sink, const ExtractionResponse& response,
                            const RequestHeader& request) {
  TROVEX_TRY(validate_response(response, request));
  const std::string text = serialize_extraction_response(response);
  // Checked before the length goes out, so an oversized response writes nothing.
  if (text.empty() || text.size() > kMaxResponseFrameBytes) return fail("Extraction frame exceeds budget");
  TROVEX_TRY(sink.write_all(encode_length(static_cast<std::uint32_t>(text.size()))));
  TROVEX_TRY(sink.write_all(text));
  return {};
}

}  // namespace trovex::protocol
