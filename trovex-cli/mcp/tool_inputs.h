// The `arguments` of a tools/call decoded into a tool's input record, with no
// coercion between JSON types. A failure is the description that follows
// "failed to deserialize parameters: " in the JSON-RPC error.
#pragma once

#include <expected>
#include <string>

#include "base/json_reader.h"
#include "trovex-cli/mcp/tool_bodies.h"

namespace trovex::mcp {

// `arguments` is nullptr when the member is absent or null: an empty object.
std::expected<SearchInput, std::string> decode_search_input(const json::StrictValue* arguments);
std::expected<SourceInput, std::string> decode_source_input(const json::StrictValue* arguments);

}  // namespace trovex::mcp
