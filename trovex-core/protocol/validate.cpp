/*
 * Checks requests and responses against protocol limits and against each other, stopping at the
 * first failure. The request header is checked first in all three public functions, so later steps
 * can rely on its format, size and digest.
 */
#include "trovex-core/protocol/validate.h"

#include <variant>

#include "base/text.h"
#include "trovex-core/protocol/limits.h"

namespace trovex::protocol {

namespace {

// Capitals are refused because digests are later compared as plain text with the lower-case form.
bool is_lower_hex_digest(std::string_view text) {
  if (text.size() != kSha256HexLength) return false;
  for (const char c : text)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

// A format other than kPdf falls through to the paragraph rule, so a new one needs its own branch.
bool location_fits(const SourceLocation& source, ExtractionFormat format) {
  if (format == ExtractionFormat::kPdf)
    return source.kind == "page" && source.number >= 1 && source.number <= kMaxPdfPage;
  return source.kind == "paragraph" && source.number >= 1 && source.number <= kMaxDocxParagraph;
}

}  // namespace

Status validate_request_header(const RequestHeader& header) {
  if (header.version != kProtocolVersion) return fail("Unsupported extraction protocol version");
  if (header.input_bytes > kMaxInputBytes) return fail("Document input exceeds byte budget");
  if (!is_lower_hex_digest(header.input_sha256)) return fail("Invalid input SHA-256");
  return {};
}

Status validate_request_payload(const RequestHeader& header, std::string_view payload) {
  TROVEX_TRY(validate_request_header(header));
  // Length is compared first, so a payload of the wrong size is refused without being hashed.
  if (payload.size() != header.input_bytes || sha256_hex(payload) != header.input_sha256)
    return fail("Extraction payload mismatch");
  return {};
}

Status validate_response(const ExtractionResponse& response, const RequestHeader& request) {
  TROVEX_TRY(validate_request_header(request));
  if (response.version != kProtocolVersion) return fail("Unsupported extraction response version");
  if (response.input_sha256 != request.input_sha256) return fail("Extraction input digest mismatch");
  if (const auto* rejected = std::get_if<Rejected>(&response.outcome)) {
    // Blank is empty or only Unicode White_Space, U+3000 and its kin included.
    if (rejected->reason.size() > kMaxRejectionReasonBytes || is_blank(rejected->reason))
      return fail("Invalid extraction rejection");
    // A rejection carries no passages, so it is done here; the std::get below relies on this
    // return and would throw on a Rejected.
    return {};
  }
  const auto& passages = std::get<Extracted>(response.outcome).passages;
  if (passages.size() > kMaxPassages) return fail("Extraction passage count exceeds budget");
  std::size_t total = 0;
  for (const auto& passage : passages) {
    // The running sum is tested before the location, so a passage that breaks both rules is
    // reported for its text.
    total += passage.text.size();
    if (total > kMaxPassageTextBytes) return fail("Extraction text exceeds byte budget");
    if (!location_fits(passage.source, request.format)) return fail("Invalid document source location");
  }
  return {};
}

}  // namespace trovex::protocol
