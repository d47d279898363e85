#include "trovex-extract-worker/process_request.h"

#include "base/text.h"
#include "trovex-core/docextract/extract_document.h"
#include "trovex-core/protocol/limits.h"
#include "trovex-core/protocol/validate.h"

namespace trovex::worker {

std::string rejection_reason(const Error& error) {
  // A cause may quote bytes of the document; the reason travels as a JSON
  // string, which the client only accepts as UTF-8.
  std::string reason = lossy_utf8(error.to_string());
  if (reason.size() > protocol::kMaxRejectionReasonBytes) {
    std::size_t cut = protocol::kMaxRejectionReasonBytes;
    while (cut > 0 && (static_cast<unsigned char>(reason[cut]) & 0xC0) == 0x80) --cut;
    reason.resize(cut);
  }
  return reason;
}

Result<ExtractionResponse> process_request(const RequestHeader& header, std::string_view payload) {
  TROVEX_TRY(protocol::validate_request_payload(header, payload));
  ExtractionResponse response;
  response.version = protocol::kProtocolVersion;
  response.input_sha256 = header.input_sha256;
  auto passages = extract_document(header.format, payload);
  if (passages) {
    response.outcome = Extracted{std::move(*passages)};
  } else {
    response.outcome = Rejected{rejection_reason(passages.error())};
  }
  TROVEX_TRY(protocol::validate_response(response, header));
  return response;
}

}  // namespace trovex::worker
