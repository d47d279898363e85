// JSON form of the protocol records. Writing is compact, in the fixed member
// order; reading is strict: every declared member exactly once (any order),
// no unknown member at any level, integers only where a number is declared,
// no byte-order mark, at most kMaxJsonDepth levels of nesting.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "trovex-core/protocol/records.h"

namespace trovex::protocol {

// "pdf" or "docx".
std::string_view format_name(ExtractionFormat format);
std::optional<ExtractionFormat> deserialize_extraction_format(std::string_view name);

// {"version":1,"format":"pdf","input_bytes":N,"input_sha256":"..."}
std::string serialize_request_header(const RequestHeader& header);

// {"kind":"page","number":N} appended as the value of a "source" member,
// preceded by `"source":`.
void serialize_source_field(std::string& out, const SourceLocation& source);
// {"text":"...","source":{...}}
void serialize_document_passage(std::string& out, const DocumentPassage& passage);
// {"status":"extracted","passages":[...]} or {"status":"rejected","reason":"..."}
void serialize_extraction_outcome(std::string& out, const ExtractionOutcome& outcome);
// {"version":1,"input_sha256":"...","outcome":{...}}
std::string serialize_extraction_response(const ExtractionResponse& response);

// JSON decoding only; the errors are the reader's own wording.
Result<RequestHeader> decode_request_header(std::string_view text);
Result<ExtractionResponse> decode_extraction_response(std::string_view text);

}  // namespace trovex::protocol
