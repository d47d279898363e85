/*
 * Turns the parsed JSON arguments of a tool call into a typed input record, or into a sentence
 * describing the first problem met. The two decode functions build a table of fields whose readers
 * capture a local record by reference, and decode_object runs the incoming members through that
 * table. Readers write straight into the record, so it is handed back just when the whole pass
 * succeeds and the required field was seen. Integers are checked against their type's width alone:
 * a limit of 5000 decodes here, as kMaxToolResults is not applied in this step.
 */
#include "trovex-cli/mcp/tool_inputs.h"

#include <array>
#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <span>
#include <string_view>

#include <fmt/format.h>

#include "trovex-cli/mcp/messages.h"

namespace trovex::mcp {

namespace {

using json::StrictValue;
using Kind = StrictValue::Kind;
using Decoded = std::expected<void, std::string>;

std::unexpected<std::string> invalid_type(const StrictValue& value, std::string_view expected) {
  return std::unexpected(fmt::format("invalid type: {}, expected {}", describe_value(value), expected));
}

std::unexpected<std::string> invalid_value(const StrictValue& value, std::string_view expected) {
  return std::unexpected(fmt::format("invalid value: {}, expected {}", describe_value(value), expected));
}

Decoded read_string(const StrictValue& value, std::string& out) {
  if (!value.is(Kind::kString)) return invalid_type(value, "a string");
  out = value.text;
  return {};
}

Decoded read_bool(const StrictValue& value, bool& out) {
  if (!value.is(Kind::kBoolean)) return invalid_type(value, "a boolean");
  out = value.boolean;
  return {};
}

// An integer of type T named `expected` ("u16", "i64", ...): floats are a
// type error, integers outside T a value error.
template <class T>
Decoded read_integer(const StrictValue& value, T& out, std::string_view expected) {
  // For T = uint16_t, 65535 passes and 65536 becomes a value error. Casting max() to uint64_t
  // loses nothing because it is not negative, which also makes the comparison right for int64_t.
  if (value.is(Kind::kUnsigned)) {
    if (value.unsigned_number > static_cast<std::uint64_t>(std::numeric_limits<T>::max()))
      return invalid_value(value, expected);
    out = static_cast<T>(value.unsigned_number);
    return {};
  }
  if (value.is(Kind::kInteger)) {
    // No range check is made here: int64_t is the one signed type this code asks for, so a
    // narrower signed T would need a check of its own.
    if constexpr (std::is_signed_v<T>) {
      out = static_cast<T>(value.integer_number);
      return {};
    } else {
      if (value.integer_number == 0) {  // "-0"
        out = 0;
        return {};
      }
      return invalid_value(value, expected);
    }
  }
  return invalid_type(value, expected);
}

// Optional fields: null means absent.
template <class T, class Read>
Decoded read_optional(const StrictValue& value, std::optional<T>& out, Read read) {
  if (value.is(Kind::kNull)) {
    out.reset();
    return {};
  }
  // Decoding goes into a temporary so that a failed read leaves `out` as it was.
  T decoded{};
  if (auto ok = read(value, decoded); !ok) return ok;
  out = std::move(decoded);
  return {};
}

// The reader holds references into the record being filled, and the name is a view, so a table
// must not outlive either of them.
struct Field {
  std::string_view name;
  std::function<Decoded(const StrictValue&)> read;
};

// One field gives "`handle`"; three or more give "one of `query`, `limit`, ...". The names follow
// table order, so reordering a table changes the error text.
std::string expected_fields(std::span<const Field> fields) {
  auto quoted = [](std::string_view name) { return fmt::format("`{}`", name); };
  if (fields.size() == 1) return quoted(fields[0].name);
  if (fields.size() == 2) return quoted(fields[0].name) + " or " + quoted(fields[1].name);
  std::string out = "one of ";
  for (std::size_t i = 0; i < fields.size(); ++i) {
    if (i > 0) out += ", ";
    out += quoted(fields[i].name);
  }
  return out;
}

// The members are taken as a map: a repeated key keeps its last value, and
// keys are visited in byte order.
Decoded decode_object(const StrictValue* arguments, std::span<const Field> fields,
                      std::string_view required, bool& required_seen) {
  required_seen = false;
  // Absent arguments succeed with required_seen still false, which lets the caller report the
  // missing field in the same way as for an empty object.
  if (arguments == nullptr) return {};
  if (!arguments->is(Kind::kObject)) return invalid_type(*arguments, "a map");
  std::map<std::string_view, const StrictValue*> members;
  // The map holds views and pointers into `arguments`, so nothing is copied. With
  // {"limit":"x","limit":5} the second entry replaces the first, and the bad "x" is not looked at.
  for (const auto& member : arguments->members) members[member.name] = &member.value;
  // Byte order decides which error is reported when several members are wrong: "extension" is
  // judged before "limit", wherever they stand in the text.
  for (const auto& [name, value] : members) {
    const Field* field = nullptr;
    for (const Field& f : fields)
      if (f.name == name) field = &f;
    if (field == nullptr)
      return std::unexpected(fmt::format("unknown field `{}`, expected {}", name, expected_fields(fields)));
    if (auto ok = field->read(*value); !ok) return ok;
    // Set after a successful read, so a required member of the wrong type, null included, gives a
    // type error and not "missing field".
    if (name == required) required_seen = true;
  }
  return {};
}

}  // namespace

std::expected<SearchInput, std::string> decode_search_input(const StrictValue* arguments) {
  SearchInput input;
  auto u64 = [](const StrictValue& v, std::uint64_t& out) { return read_integer(v, out, "u64"); };
  auto u32 = [](const StrictValue& v, std::uint32_t& out) { return read_integer(v, out, "u32"); };
  auto i64 = [](const StrictValue& v, std::int64_t& out) { return read_integer(v, out, "i64"); };
  // These names, and the choice of read_optional or a plain reader, mirror the properties and
  // nullable types in search_input_schema; change both together. A null is accepted for `folder`
  // but is a type error for `query`, `limit` and `code_only`.
  const std::array<Field, 11> fields = {{
      {"query", [&](const StrictValue& v) { return read_string(v, input.query); }},
      {"limit", [&](const StrictValue& v) { return read_integer(v, input.limit, "u16"); }},
      {"folder", [&](const StrictValue& v) { return read_optional(v, input.folder, read_string); }},
      {"code_only", [&](const StrictValue& v) { return read_bool(v, input.code_only); }},
      {"extension", [&](const StrictValue& v) { return read_optional(v, input.extension, read_string); }},
      {"min_size", [&](const StrictValue& v) { return read_optional(v, input.min_size, u64); }},
      {"max_size", [&](const StrictValue& v) { return read_optional(v, input.max_size, u64); }},
      {"min_duration_ms", [&](const StrictValue& v) { return read_optional(v, input.min_duration_ms, u32); }},
      {"max_duration_ms", [&](const StrictValue& v) { return read_optional(v, input.max_duration_ms, u32); }},
      {"modified_after_ms", [&](const StrictValue& v) { return read_optional(v, input.modified_after_ms, i64); }},
      {"modified_before_ms", [&](const StrictValue& v) { return read_optional(v, input.modified_before_ms, i64); }},
  }};
  bool has_query = false;
  if (auto ok = decode_object(arguments, fields, "query", has_query); !ok) return std::unexpected(ok.error());
  // This tests presence, not content: an empty query string passes.
  if (!has_query) return std::unexpected(std::string("missing field `query`"));
  return input;
}

std::expected<SourceInput, std::string> decode_source_input(const StrictValue* arguments) {
  SourceInput input;
  const std::array<Field, 1> fields = {{
      {"handle", [&](const StrictValue& v) { return read_string(v, input.handle); }},
  }};
  bool has_handle = false;
  if (auto ok = decode_object(arguments, fields, "handle", has_handle); !ok) return std::unexpected(ok.error());
  if (!has_handle) return std::unexpected(std::string("missing field `handle`"));
  return input;
}

}  // namespace trovex::mcp
