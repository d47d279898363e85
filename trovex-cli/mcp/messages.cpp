/*
 * Turns one input line into a typed message and builds the text of the answers. decode_message
 * checks the version, then the id, then tells a request, notification or response apart by the
 * members present. It renders the id back to JSON text, which result_message and error_message
 * later splice in without escaping. describe_value words a parsed value for argument errors.
 */
#include "trovex-cli/mcp/messages.h"

#include "base/json.h"

namespace trovex::mcp {

namespace {

using json::StrictValue;
using Kind = StrictValue::Kind;

const StrictValue* present(const StrictValue* value) {
  return value != nullptr && !value->is(Kind::kNull) ? value : nullptr;
}

}  // namespace

const StrictValue* Message::params() const { return present(root.last_member("params")); }

std::optional<Message> decode_message(std::string_view line) {
  auto parsed = json::parse_strict(line, kMaxMessageDepth);
  if (!parsed || !parsed->is(Kind::kObject)) return std::nullopt;
  Message message;
  message.root = std::move(*parsed);
  const StrictValue& root = message.root;

  const StrictValue* version = root.last_member("jsonrpc");
  if (version == nullptr || !version->is(Kind::kString) || version->text != "2.0") return std::nullopt;

  // Presence alone counts here, so "id": null is not taken for a notification: it reaches the
  // default case and the whole line is refused, as is an id of 1.5.
  const StrictValue* id = root.last_member("id");
  if (id != nullptr) {
    switch (id->kind) {
      case Kind::kString:
        json::append_string(message.id.json, id->text);
        break;
      case Kind::kUnsigned:
        json::append_uint(message.id.json, id->unsigned_number);
        break;
      case Kind::kInteger:
        json::append_int(message.id.json, id->integer_number);
        break;
      default:
        return std::nullopt;
    }
  }

  if (const StrictValue* method = root.last_member("method")) {
    if (!method->is(Kind::kString)) return std::nullopt;
    message.method = method->text;
    message.kind = id != nullptr ? MessageKind::kRequest : MessageKind::kNotification;
    return message;
  }
  // Only presence is tested, so "result": null still makes a response. The id text is left filled
  // in, though nothing is answered.
  if (id != nullptr && (root.last_member("result") != nullptr || root.last_member("error") != nullptr)) {
    message.kind = MessageKind::kResponse;
    return message;
  }
  return std::nullopt;
}

std::string result_message(const RequestId& id, const JsonValue& result) {
  std::string out = "{\"id\":";
  out += id.json;
  out += ",\"jsonrpc\":\"2.0\",\"result\":";
  write_json_value(out, result);
  out += '}';
  return out;
}

std::string error_message(const RequestId& id, JsonRpcCode code, std::string_view message) {
  std::string out = "{\"error\":{\"code\":";
  json::append_int(out, static_cast<int>(code));
  out += ",\"message\":";
  json::append_string(out, message);
  out += "},\"id\":";
  out += id.json;
  out += ",\"jsonrpc\":\"2.0\"}";
  return out;
}

std::string describe_value(const StrictValue& value) {
  std::string out;
  switch (value.kind) {
    case Kind::kNull:
      return "null";
    case Kind::kBoolean:
      return value.boolean ? "boolean `true`" : "boolean `false`";
    case Kind::kUnsigned:
      out = "integer `";
      json::append_uint(out, value.unsigned_number);
      break;
    case Kind::kInteger:
      out = "integer `";
      json::append_int(out, value.integer_number);
      break;
    // The number's source text is shown instead of a reformatted value, so 1e1 is reported as 1e1
    // and not as 10.
    case Kind::kFloat:
      out = "floating point `" + value.text;
      break;
    case Kind::kString:
      out = "string ";
      json::append_string(out, value.text);
      return out;
    case Kind::kArray:
      return "sequence";
    case Kind::kObject:
      return "map";
  }
  // Closes the backtick opened by the three numeric cases; the other cases have returned by now.
  out += '`';
  return out;
}

}  // namespace trovex::mcp
