// The checks both programs run before they trust a protocol record. Each
// stops at its first failure and returns that message as the top of the error.
#pragma once

#include <string_view>

#include "base/error.h"
#include "base/sha256.h"  // sha256_hex, the digest rendering of input_sha256
#include "trovex-core/protocol/records.h"

namespace trovex::protocol {

// Version, input byte budget and digest form of a request header, without
// looking at any payload.
Status validate_request_header(const RequestHeader& header);

// The header's own checks, then the payload's length and digest against it.
Status validate_request_payload(const RequestHeader& header, std::string_view payload);

// Whether `response` may be trusted as the answer to `request`.
Status validate_response(const ExtractionResponse& response, const RequestHeader& request);

}  // namespace trovex::protocol
