// Length-prefixed frames of the extraction worker protocol: a 4-byte
// little-endian length, then that many bytes of JSON. Every received length is
// checked against its bound before any buffer is sized from it.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "trovex-core/protocol/byte_stream.h"
#include "trovex-core/protocol/records.h"

namespace trovex::protocol {

// Client side: validates, then writes the length, the header JSON and the
// payload bytes; closing the stream is the caller's.
Status write_request_frame(ByteSink& sink, const RequestHeader& header, std::string_view payload);

// Client side: reads one response frame and returns it decoded and validated
// against `request`. Does not look past the frame.
Result<ExtractionResponse> read_response_frame(ByteSource& source, const RequestHeader& request);

// Decodes and validates a response text that has already been read.
Result<ExtractionResponse> decode_response_frame(std::string_view text, const RequestHeader& request);

// Worker side.
struct RequestFrame {
  RequestHeader header;
  std::string payload;  // exactly header.input_bytes bytes, digest checked
};

// Decodes a header text and runs the header checks of validate_request_payload.
Result<RequestHeader> parse_request_header(std::string_view text);

// Reads the header frame and the document bytes (nothing after them) and
// validates the payload against the header.
Result<RequestFrame> read_request_frame(ByteSource& source);

// Validates, serialises and writes one response frame. Does not flush.
Status write_response_frame(ByteSink& sink, const ExtractionResponse& response,
                            const RequestHeader& request);

}  // namespace trovex::protocol
