// The strict reader of outside JSON, shared by every reader of another
// program's JSON (the extraction protocol, worker lines, manifests, tool
// output). On top of the library's RFC 8259 lexer it adds what the library
// lets through or leaves open:
//   - a raw NUL byte anywhere is refused before decoding (the lexer takes a
//     NUL between tokens for the end of the input, so `{}\0junk` would pass);
//   - a leading byte-order mark is refused (the lexer skips one silently);
//   - after the value only space, tab, LF and CR may follow;
//   - arrays and objects nest at most `max_depth` levels, the outermost
//     being the first, counted without recursion;
//   - numbers keep their kind: unsigned, negative integer, or float with the
//     text as written, so `768.0` and `7.68e2` are told apart from `768`.
// Two forms: `parse_strict` builds a small value tree whose objects keep
// every member in order, repeats included, for each reader to judge; and
// `drive_sax` runs a caller's own SAX handler under the same rules.
#pragma once

#include <cstddef>
#include <cstdint>
#include <exception>
#include <expected>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace trovex::json {

enum class ReadFailureKind : std::uint8_t {
  kNulByte,       // a raw NUL byte in the text
  kSyntax,        // not one JSON value: bad token, bad UTF-8 or escape, early end, byte-order mark
  kTrailingData,  // a complete value followed by something but whitespace
  kTooDeep,       // nested past the caller's cap
  kRefused,       // the caller's SAX handler stopped the parse (it keeps its own reason)
  kOutOfMemory,
};

// Why a text was refused. Each reader turns it into its own message.
struct ReadFailure {
  ReadFailureKind kind = ReadFailureKind::kSyntax;
  std::size_t position = 0;  // byte offset where it was noticed; 0 for kRefused
  std::string detail;        // valid UTF-8, fit to show as a cause
};

template <class T>
using ReadResult = std::expected<T, ReadFailure>;

// ------------------------------------------------------------ value tree

struct StrictMember;
struct UniqueMember;

struct StrictValue {
  enum class Kind : std::uint8_t { kNull, kBoolean, kUnsigned, kInteger, kFloat, kString, kArray, kObject };

  Kind kind = Kind::kNull;
  bool boolean = false;
  std::uint64_t unsigned_number = 0;  // kUnsigned: an integer from 0 up
  std::int64_t integer_number = 0;    // kInteger: a negative integer, or "-0"
  double float_number = 0;            // kFloat: with a fraction or exponent, or beyond 64 bits
  std::string text;                   // kString: the decoded text; kFloat: the number as written
  std::vector<StrictValue> elements;  // kArray
  std::vector<StrictMember> members;  // kObject: in text order, repeated names kept

  bool is(Kind k) const { return kind == k; }
  // The member called `name` and whether the name occurs more than once (a
  // record refuses that); absent: a null value.
  UniqueMember unique_member(std::string_view name) const;
  // The last value given for `name` (for readers where a later one wins).
  const StrictValue* last_member(std::string_view name) const;
};

struct StrictMember {
  std::string name;
  StrictValue value;
};

struct UniqueMember {
  const StrictValue* value = nullptr;  // the first occurrence
  bool repeated = false;
};

// "null", "boolean", "unsigned integer", "integer", "float", "string",
// "array", "object".
std::string_view kind_name(StrictValue::Kind kind);

// Parses one JSON value. The tree is freed recursively, so `max_depth` must
// stay modest (the protocols use 127 and below).
ReadResult<StrictValue> parse_strict(std::string_view text, std::size_t max_depth);

// ------------------------------------------------------------ SAX driver

namespace reader_detail {

// The checks made before decoding: a NUL byte, a byte-order mark.
std::optional<ReadFailure> check_raw_text(std::string_view text);
// The library's parse error as a failure: trailing data once the value ended.
ReadFailure library_failure(std::size_t position, const char* what, bool value_complete);

// Passes every event on to the caller's handler, counting depth and noting
// when the outermost value is complete.
template <class Handler>
class Guard {
 public:
  using json = nlohmann::json;
  Guard(Handler& handler, std::size_t max_depth) : handler_(handler), max_depth_(max_depth) {}

  bool null() { return pass(handler_.null()); }
  bool boolean(bool value) { return pass(handler_.boolean(value)); }
  bool number_integer(json::number_integer_t value) { return pass(handler_.number_integer(value)); }
  bool number_unsigned(json::number_unsigned_t value) { return pass(handler_.number_unsigned(value)); }
  bool number_float(json::number_float_t value, const json::string_t& raw) {
    return pass(handler_.number_float(value, raw));
  }
  bool string(json::string_t& value) { return pass(handler_.string(value)); }
  bool binary(json::binary_t& value) { return pass(handler_.binary(value)); }
  bool key(json::string_t& name) { return refused_unless(handler_.key(name)); }
  bool start_object(std::size_t size) { return enter() && refused_unless(handler_.start_object(size)); }
  bool start_array(std::size_t size) { return enter() && refused_unless(handler_.start_array(size)); }
  bool end_object() { return leave(handler_.end_object()); }
  bool end_array() { return leave(handler_.end_array()); }
  bool parse_error(std::size_t position, const std::string&, const nlohmann::detail::exception& ex) {
    if (!failure_) failure_ = library_failure(position, ex.what(), complete_);
    return false;
  }

  std::optional<ReadFailure>& failure() { return failure_; }

 private:
  bool refused_unless(bool ok) {
    if (!ok && !failure_) failure_ = ReadFailure{ReadFailureKind::kRefused, 0, {}};
    return ok;
  }
  bool pass(bool ok) {
    if (ok && depth_ == 0) complete_ = true;
    return refused_unless(ok);
  }
  bool enter() {
    if (++depth_ <= max_depth_) return true;
    failure_ = ReadFailure{ReadFailureKind::kTooDeep, 0, "recursion limit exceeded"};
    return false;
  }
  bool leave(bool ok) {
    --depth_;
    return pass(ok);
  }

  Handler& handler_;
  const std::size_t max_depth_;
  std::size_t depth_ = 0;
  bool complete_ = false;
  std::optional<ReadFailure> failure_;
};

}  // namespace reader_detail

// Runs `handler` (nlohmann's SAX events without `parse_error`: the driver
// turns the library's errors into failures) over `text` under the rules at
// the top. A handler that returns false from an event stops the parse with
// kRefused; it keeps its own reason.
template <class Handler>
ReadResult<void> drive_sax(std::string_view text, std::size_t max_depth, Handler& handler) {
  if (auto refused = reader_detail::check_raw_text(text)) return std::unexpected(std::move(*refused));
  reader_detail::Guard<Handler> guard(handler, max_depth);
  bool ok = false;
  try {
    ok = nlohmann::json::sax_parse(text.begin(), text.end(), &guard, nlohmann::json::input_format_t::json,
                                   /*strict=*/true, /*ignore_comments=*/false);
  } catch (const std::bad_alloc&) {
    return std::unexpected(ReadFailure{ReadFailureKind::kOutOfMemory, 0, "out of memory while decoding JSON"});
  } catch (const std::exception& e) {
    return std::unexpected(ReadFailure{ReadFailureKind::kRefused, 0, e.what()});
  }
  if (ok) return {};
  if (guard.failure()) return std::unexpected(std::move(*guard.failure()));
  return std::unexpected(ReadFailure{ReadFailureKind::kSyntax, 0, "invalid JSON"});
}

}  // namespace trovex::json
