// Turns one accepted request into the response the worker sends: the
// extracted passages, or the reason the document cannot be extracted.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "trovex-core/protocol/records.h"

namespace trovex::worker {

// The error's full text ("top: cause: cause"), as valid UTF-8, cut to its
// longest prefix of at most 2,048 bytes that ends on a character boundary.
std::string rejection_reason(const Error& error);

// Validates the payload again, extracts, and returns the response already
// checked by validate_response. A failed extraction is a Rejected outcome,
// not an error.
Result<ExtractionResponse> process_request(const RequestHeader& header, std::string_view payload);

}  // namespace trovex::worker
