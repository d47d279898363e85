// JSON-RPC 2.0 messages of the MCP connection: what one input line holds,
// and the text of every answer. Answers keep their object keys in byte order.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/json_reader.h"
#include "trovex-cli/json_output.h"

namespace trovex::mcp {

// Nesting allowed in one input message.
inline constexpr std::size_t kMaxMessageDepth = 64;

enum class JsonRpcCode : int {
  kInvalidRequest = -32600,
  kMethodNotFound = -32601,
  kInvalidParams = -32602,
};

// A request id as JSON text, echoed exactly: an integer or a string.
struct RequestId {
  std::string json;
};

enum class MessageKind { kRequest, kNotification, kResponse };

struct Message {
  MessageKind kind = MessageKind::kNotification;
  RequestId id;        // requests only
  std::string method;  // requests and notifications
  json::StrictValue root;

  // The params member, absent or null as nullptr; a later repeat wins.
  const json::StrictValue* params() const;
};

// One line as a JSON-RPC message; absent when it is not one (invalid JSON,
// not an object, no "jsonrpc": "2.0", an id that is neither integer nor
// string, a method that is not a string, neither method nor result/error).
std::optional<Message> decode_message(std::string_view line);

std::string result_message(const RequestId& id, const JsonValue& result);
std::string error_message(const RequestId& id, JsonRpcCode code, std::string_view message);

// How decoding descriptions name a value: "null", "boolean `true`",
// "integer `-1`", "floating point `1.5`", "string \"x\"", "sequence", "map".
std::string describe_value(const json::StrictValue& value);

}  // namespace trovex::mcp
