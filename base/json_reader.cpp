/*
 * Turns JSON text into a StrictValue tree and supplies the raw-text check and error conversion
 * that the SAX driver calls. In `parse_strict`, events reach TreeBuilder through the driver's
 * guard, which counts depth and records failures. The builder attaches each value to the innermost
 * open container, and the finished tree is moved out only after the driver reports success.
 */
#include "base/json_reader.h"

#include <cstring>
#include <utility>

#include <fmt/format.h>

#include "base/text.h"

namespace trovex::json {

UniqueMember StrictValue::unique_member(std::string_view name) const {
  UniqueMember found;
  for (const StrictMember& member : members) {
    if (member.name != name) continue;
    // A second match settles the answer, so the scan stops; `value` stays on the first one.
    if (found.value != nullptr) {
      found.repeated = true;
      break;
    }
    found.value = &member.value;
  }
  return found;
}

const StrictValue* StrictValue::last_member(std::string_view name) const {
  // Searching backwards makes the first hit the last one written: for {"a":1,"a":2} this finds 2.
  for (auto it = members.rbegin(); it != members.rend(); ++it)
    if (it->name == name) return &it->value;
  return nullptr;
}

std::string_view kind_name(StrictValue::Kind kind) {
  using Kind = StrictValue::Kind;
  switch (kind) {
    case Kind::kNull: return "null";
    case Kind::kBoolean: return "boolean";
    case Kind::kUnsigned: return "unsigned integer";
    case Kind::kInteger: return "integer";
    case Kind::kFloat: return "float";
    case Kind::kString: return "string";
    case Kind::kArray: return "array";
    case Kind::kObject: return "object";
  }
  // Reached only when `kind` holds a value outside the enumerators.
  return "value";
}

namespace reader_detail {

std::optional<ReadFailure> check_raw_text(std::string_view text) {
  // The position is the offset of the first NUL: for `{}` followed by a NUL it is 2.
  if (const void* nul = std::memchr(text.data(), '\0', text.size())) {
    const auto position = static_cast<std::size_t>(static_cast<const char*>(nul) - text.data());
    return ReadFailure{ReadFailureKind::kNulByte, position,
                       fmt::format("invalid character U+0000 (NUL) at byte {}", position)};
  }
  if (text.starts_with("\xEF\xBB\xBF")) return ReadFailure{ReadFailureKind::kSyntax, 0, "byte-order mark is not allowed"};
  return std::nullopt;
}

ReadFailure library_failure(std::size_t position, const char* what, bool value_complete) {
  // Drop the library's "[json.exception.parse_error.101] " tag; the excerpt
  // it quotes may hold the offending bytes, so keep the text UTF-8.
  std::string_view text = what;
  // Only the first "] " ends the tag, so brackets later in the message survive; text without one
  // is kept whole.
  if (const auto close = text.find("] "); close != std::string_view::npos) text.remove_prefix(close + 2);
  return ReadFailure{value_complete ? ReadFailureKind::kTrailingData : ReadFailureKind::kSyntax, position,
                     lossy_utf8(text)};
}

}  // namespace reader_detail

namespace {

// Builds the tree: `open_` holds the containers being filled, innermost last.
// A pointer into a parent's vector stays valid while that parent's child is
// open, as only the innermost container grows.
class TreeBuilder {
 public:
  using json = nlohmann::json;

  bool null() { return add(StrictValue{}); }
  bool boolean(bool value) {
    StrictValue v;
    v.kind = StrictValue::Kind::kBoolean;
    v.boolean = value;
    return add(std::move(v));
  }
  bool number_integer(json::number_integer_t value) {
    StrictValue v;
    v.kind = StrictValue::Kind::kInteger;
    v.integer_number = value;
    return add(std::move(v));
  }
  bool number_unsigned(json::number_unsigned_t value) {
    StrictValue v;
    v.kind = StrictValue::Kind::kUnsigned;
    v.unsigned_number = value;
    return add(std::move(v));
  }
  // Keeps the spelling beside the double, since 768.0 and 7.68e2 convert to the same number.
  bool number_float(json::number_float_t value, const json::string_t& raw) {
    StrictValue v;
    v.kind = StrictValue::Kind::kFloat;
    v.float_number = value;
    v.text = raw;
    return add(std::move(v));
  }
  // The parser hands over its string by mutable reference, so the text can be moved out instead of
  // copied.
  bool string(json::string_t& value) {
    StrictValue v;
    v.kind = StrictValue::Kind::kString;
    v.text = std::move(value);
    return add(std::move(v));
  }
  bool binary(json::binary_t&) { return false; }  // never produced by the JSON lexer
  bool key(json::string_t& name) {
    // Held until the member's value arrives; `put` then moves it into the new member.
    key_ = std::move(name);
    return true;
  }
  bool start_object(std::size_t) { return open(StrictValue::Kind::kObject); }
  bool start_array(std::size_t) { return open(StrictValue::Kind::kArray); }
  bool end_object() { return close(); }
  bool end_array() { return close(); }

  // Empties the builder's root, so call it once, after parsing has succeeded.
  StrictValue take() { return std::move(root_); }

 private:
  bool add(StrictValue value) {
    put(std::move(value));
    return true;
  }
  // Stores the value at its final place and returns its address there, which `open` needs to fill
  // a container later.
  StrictValue* put(StrictValue value) {
    if (open_.empty()) {
      root_ = std::move(value);
      return &root_;
    }
    StrictValue& parent = *open_.back();
    if (parent.kind == StrictValue::Kind::kArray) {
      parent.elements.push_back(std::move(value));
      return &parent.elements.back();
    }
    // The name is used up as soon as a nested object opens, before that object's own keys
    // overwrite `key_`.
    parent.members.push_back(StrictMember{std::move(key_), std::move(value)});
    return &parent.members.back().value;
  }
  bool open(StrictValue::Kind kind) {
    StrictValue v;
    v.kind = kind;
    // The empty container is attached to its parent first and filled in place, so closing it needs
    // no further move.
    open_.push_back(put(std::move(v)));
    return true;
  }
  bool close() {
    // The container already sits in its parent or in `root_`; only the pointer to it is dropped.
    open_.pop_back();
    return true;
  }

  StrictValue root_;
  std::vector<StrictValue*> open_;
  std::string key_;
};

}  // namespace

ReadResult<StrictValue> parse_strict(std::string_view text, std::size_t max_depth) {
  TreeBuilder builder;
  // On failure the partly built tree is discarded with the builder.
  if (auto done = drive_sax(text, max_depth, builder); !done) return std::unexpected(std::move(done.error()));
  return builder.take();
}

}  // namespace trovex::json
