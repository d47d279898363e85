/*
 * Writes the protocol records as JSON by plain appending and reads them back with a table-driven
 * SAX decoder. For each event the decoder works out from its stack of open containers what value
 * must come next, then stores it or stops the parse with a message. The member tables drive that
 * choice and, together with a bit set per open object, the checks for unknown, duplicate and
 * missing members. Passages and the rejection reason are held aside until their outcome object
 * closes, because its members may arrive in any order. Value rules beyond type, integer range and
 * known names are not checked here.
 */
#include "trovex-core/protocol/json_codec.h"

#include <cstdint>
#include <limits>
#include <span>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/json.h"
#include "base/json_reader.h"
#include "trovex-core/protocol/limits.h"

namespace trovex::protocol {

std::string_view format_name(ExtractionFormat format) {
  return format == ExtractionFormat::kPdf ? "pdf" : "docx";
}

// The match is exact and case-sensitive, so "PDF" gives nullopt, which the decoder reports as an
// unknown variant.
std::optional<ExtractionFormat> deserialize_extraction_format(std::string_view name) {
  if (name == "pdf") return ExtractionFormat::kPdf;
  if (name == "docx") return ExtractionFormat::kDocx;
  return std::nullopt;
}

// ---------------------------------------------------------------- writing

std::string serialize_request_header(const RequestHeader& header) {
  std::string out;
  // Only a starting size; the string grows past it when the text is longer.
  out.reserve(kInitialJsonCapacity);
  out += "{\"version\":";
  json::append_uint(out, header.version);
  out += ",\"format\":";
  json::append_string(out, format_name(header.format));
  out += ",\"input_bytes\":";
  json::append_uint(out, header.input_bytes);
  out += ",\"input_sha256\":";
  json::append_string(out, header.input_sha256);
  out += '}';
  return out;
}

// Appends a bare member without a comma or enclosing braces, so the caller supplies both.
void serialize_source_field(std::string& out, const SourceLocation& source) {
  out += "\"source\":{\"kind\":";
  json::append_string(out, source.kind);
  out += ",\"number\":";
  json::append_uint(out, source.number);
  out += '}';
}

void serialize_document_passage(std::string& out, const DocumentPassage& passage) {
  out += "{\"text\":";
  json::append_string(out, passage.text);
  out += ',';
  serialize_source_field(out, passage.source);
  out += '}';
}

void serialize_extraction_outcome(std::string& out, const ExtractionOutcome& outcome) {
  if (const auto* extracted = std::get_if<Extracted>(&outcome)) {
    out += "{\"status\":\"extracted\",\"passages\":[";
    // The comma goes before each passage but the first, so an empty list comes out as [] and no
    // comma trails.
    bool first = true;
    for (const auto& passage : extracted->passages) {
      if (!first) out += ',';
      first = false;
      serialize_document_passage(out, passage);
    }
    out += "]}";
  } else {
    out += "{\"status\":\"rejected\",\"reason\":";
    json::append_string(out, std::get<Rejected>(outcome).reason);
    out += '}';
  }
}

std::string serialize_extraction_response(const ExtractionResponse& response) {
  std::string out;
  out.reserve(kInitialJsonCapacity);
  out += "{\"version\":";
  json::append_uint(out, response.version);
  out += ",\"input_sha256\":";
  json::append_string(out, response.input_sha256);
  out += ",\"outcome\":";
  serialize_extraction_outcome(out, response.outcome);
  out += '}';
  return out;
}

// ---------------------------------------------------------------- reading

namespace {

// What the next JSON value must be.
enum class Expect : std::uint8_t {
  kRequest, kResponse, kOutcome, kPassages, kPassage, kSource,  // containers
  kU32, kU64, kText, kFormat, kStatus,                           // scalars
};

// The wording completes the "expected ..." part of error messages; it has no effect on decoding.
const char* expect_name(Expect e) {
  switch (e) {
    case Expect::kRequest: return "struct RequestHeader";
    case Expect::kResponse: return "struct ExtractionResponse";
    case Expect::kOutcome: return "internally tagged enum ExtractionOutcome";
    case Expect::kPassages: return "a sequence";
    case Expect::kPassage: return "struct DocumentPassage";
    case Expect::kSource: return "struct SourceLocation";
    case Expect::kU32: return "u32";
    case Expect::kU64: return "u64";
    case Expect::kText: return "a string";
    case Expect::kFormat: return "variant identifier";
    case Expect::kStatus: return "variant identifier";
  }
  return "a value";
}

// One row of a record's table: the member's name and what its value must be.
struct Member {
  std::string_view name;
  Expect value;
};

// Members of each record, in declared order; the index is the member's bit.
constexpr Member kRequestMembers[] = {
    {"version", Expect::kU32}, {"format", Expect::kFormat},
    {"input_bytes", Expect::kU64}, {"input_sha256", Expect::kText}};
constexpr Member kResponseMembers[] = {
    {"version", Expect::kU32}, {"input_sha256", Expect::kText}, {"outcome", Expect::kOutcome}};
// Holds the members of both variants, since the status may come after the others. The order must
// match the bits in finish_outcome: status 1, passages 2, reason 4.
constexpr Member kOutcomeMembers[] = {
    {"status", Expect::kStatus}, {"passages", Expect::kPassages}, {"reason", Expect::kText}};
constexpr Member kPassageMembers[] = {{"text", Expect::kText}, {"source", Expect::kSource}};
constexpr Member kSourceMembers[] = {{"kind", Expect::kText}, {"number", Expect::kU32}};

// The spans point at constant tables that live as long as the program. The passages array has no
// named members and gets an empty span.
std::span<const Member> members_of(Expect record) {
  switch (record) {
    case Expect::kRequest: return kRequestMembers;
    case Expect::kResponse: return kResponseMembers;
    case Expect::kOutcome: return kOutcomeMembers;
    case Expect::kPassage: return kPassageMembers;
    case Expect::kSource: return kSourceMembers;
    default: return {};
  }
}

enum class Variant : std::uint8_t { kNone, kExtracted, kRejected };

// One open container: which record it is, which members were seen, and
// which member's value is being read.
struct Frame {
  Expect record;
  // Bit i is set once the member at index i of the record's table has appeared.
  std::uint32_t seen = 0;
  // Stays -1 while no member's value is pending, and throughout for an array.
  int member = -1;
};

// A SAX handler that decodes one record as the events arrive. Any event the
// record does not allow stops the parse with a message.
class StrictDecoder {
 public:
  using json = nlohmann::json;

  explicit StrictDecoder(Expect root) : root_(root) {}

  // No member is optional or nullable, so null is refused wherever it appears, as are booleans and
  // byte arrays.
  bool null() { return type_error("null"); }
  bool boolean(bool) { return type_error("boolean"); }
  bool binary(json::binary_t&) { return type_error("byte array"); }

  bool number_integer(json::number_integer_t value) {
    // Only negative numbers arrive here ("-0" included).
    (void)value;
    const Expect e = expected();
    // Where a number is due, the message blames the sign rather than the type.
    if (e == Expect::kU32 || e == Expect::kU64)
      return error(std::string("invalid value: negative integer, expected ") + expect_name(e));
    return type_error("integer");
  }

  bool number_unsigned(json::number_unsigned_t value) {
    const Expect e = expected();
    if (e == Expect::kU64) {
      store_u64(value);
      return done_value();
    }
    if (e == Expect::kU32) {
      // The range is checked before narrowing: 4294967295 is stored, while 4294967296 would wrap
      // to 0 and is refused instead.
      if (value > std::numeric_limits<std::uint32_t>::max())
        return error("invalid value: integer out of range, expected u32");
      store_u32(static_cast<std::uint32_t>(value));
      return done_value();
    }
    return type_error("integer");
  }

  bool number_float(json::number_float_t, const json::string_t& raw) {
    const Expect e = expected();
    if (e == Expect::kU32 || e == Expect::kU64) {
      // An integer beyond 64 bits arrives as a float; say which it was.
      const bool integral = raw.find_first_of(".eE") == std::string::npos;
      return error(std::string(integral ? "invalid value: integer out of range, expected "
                                        : "invalid type: floating point, expected ") +
                   expect_name(e));
    }
    return type_error("floating point");
  }

  bool string(json::string_t& value) {
    const Expect e = expected();
    switch (e) {
      case Expect::kText:
        // Moves the string out of the parser's buffer, which saves copying long passage texts.
        store_text(std::move(value));
        return done_value();
      case Expect::kFormat: {
        const auto format = deserialize_extraction_format(value);
        if (!format) return error("unknown variant `" + value + "`, expected `pdf` or `docx`");
        header_.format = *format;
        return done_value();
      }
      // Only the variant is noted here; whether the other members suit it is judged when the
      // object closes.
      case Expect::kStatus:
        if (value == "extracted") {
          status_ = Variant::kExtracted;
        } else if (value == "rejected") {
          status_ = Variant::kRejected;
        } else {
          return error("unknown variant `" + value + "`, expected `extracted` or `rejected`");
        }
        return done_value();
      default:
        return type_error("string");
    }
  }

  bool start_object(std::size_t) {
    // Must be read before the push below, because it depends on the enclosing container being on
    // top of the stack.
    const Expect e = expected();
    switch (e) {
      case Expect::kRequest:
      case Expect::kResponse:
      case Expect::kOutcome:
      case Expect::kSource:
        break;
      case Expect::kPassage:
        // The passage is added as its object opens, so its text and nested source both have
        // passages_.back() to write to, in whichever order they come.
        passages_.emplace_back();
        break;
      default:
        return type_error("map");
    }
    stack_.push_back(Frame{e});
    return true;
  }

  bool key(json::string_t& name) {
    // The parser reports a key only inside an open object, so the stack is not empty here.
    Frame& frame = stack_.back();
    const auto members = members_of(frame.record);
    for (std::size_t i = 0; i < members.size(); ++i) {
      if (members[i].name != name) continue;
      // In a request header "format" has index 1 and so bit 2; a second "format" finds that bit
      // set and is refused.
      const std::uint32_t bit = 1u << i;
      if (frame.seen & bit) return error("duplicate field `" + name + "`");
      frame.seen |= bit;
      // Remembered so that expected() can tell what the value after this key must be.
      frame.member = static_cast<int>(i);
      return true;
    }
    return error("unknown field `" + name + "`");
  }

  bool end_object() {
    const Frame frame = stack_.back();
    const auto members = members_of(frame.record);
    // Which outcome members are required depends on the status, so the all-members check below
    // would not fit.
    if (frame.record == Expect::kOutcome) {
      if (!finish_outcome(frame)) return false;
    } else {
      // The scan follows the table, so with several members absent the first declared one is
      // named.
      for (std::size_t i = 0; i < members.size(); ++i)
        if (!(frame.seen & (1u << i)))
          return error("missing field `" + std::string(members[i].name) + "`");
    }
    // The pop comes first so that done_value clears the pending member of the parent, whose value
    // this object was.
    stack_.pop_back();
    return done_value();
  }

  bool start_array(std::size_t) {
    const Expect e = expected();
    // Passages are the one list in the protocol, so an array anywhere else is a type error.
    if (e != Expect::kPassages) return type_error("sequence");
    stack_.push_back(Frame{e});
    return true;
  }

  bool end_array() {
    stack_.pop_back();
    return done_value();
  }

  const std::string& message() const { return message_; }
  // Moves the record out, so call it once, and only after a successful parse; before that the
  // record may be half filled.
  RequestHeader take_header() { return std::move(header_); }
  ExtractionResponse take_response() { return std::move(response_); }

 private:
  // Answers from the top of the stack: the root record when nothing is open, a passage inside the
  // array, otherwise the type of the pending member. In an object the key has already set member,
  // so the index is not -1 when a value arrives.
  Expect expected() const {
    if (stack_.empty()) return root_;
    const Frame& top = stack_.back();
    if (top.record == Expect::kPassages) return Expect::kPassage;
    return members_of(top.record)[static_cast<std::size_t>(top.member)].value;
  }

  // A value of the innermost open object's pending member is complete.
  bool done_value() {
    // The stack is empty once the root object has closed, and then there is no pending member to
    // clear.
    if (!stack_.empty()) stack_.back().member = -1;
    return true;
  }

  // Settles the variant from the status and the members seen. For example, status "extracted" with
  // only a reason gives seen = 1 | 4 = 5, and the reason is refused before the absent passages are
  // looked at.
  bool finish_outcome(const Frame& frame) {
    constexpr std::uint32_t kStatusBit = 1, kPassagesBit = 2, kReasonBit = 4;
    if (!(frame.seen & kStatusBit)) return error("missing field `status`");
    if (status_ == Variant::kExtracted) {
      if (frame.seen & kReasonBit) return error("unknown field `reason`, expected `passages`");
      if (!(frame.seen & kPassagesBit)) return error("missing field `passages`");
      response_.outcome = Extracted{std::move(passages_)};
    } else {
      if (frame.seen & kPassagesBit) return error("unknown field `passages`, expected `reason`");
      if (!(frame.seen & kReasonBit)) return error("missing field `reason`");
      response_.outcome = Rejected{std::move(reason_)};
    }
    return true;
  }

  // The member whose value is being stored: (record, member index).
  std::pair<Expect, int> slot() const {
    const Frame& top = stack_.back();
    return {top.record, top.member};
  }

  // Three records hold a u32, so the record alone picks the target.
  void store_u32(std::uint32_t value) {
    const auto [record, member] = slot();
    if (record == Expect::kRequest) header_.version = value;
    else if (record == Expect::kResponse) response_.version = value;
    else passages_.back().source.number = value;  // source "number"
    (void)member;
  }

  // input_bytes is the only member declared kU64, so no slot lookup is needed. A second one would
  // need it.
  void store_u64(std::uint64_t value) { header_.input_bytes = value; }

  // Each record has exactly one kText member, so the record alone picks the target. Adding another
  // text member to a record means the index must be tested too.
  void store_text(std::string value) {
    const auto [record, member] = slot();
    switch (record) {
      case Expect::kRequest: header_.input_sha256 = std::move(value); break;
      case Expect::kResponse: response_.input_sha256 = std::move(value); break;
      case Expect::kOutcome: reason_ = std::move(value); break;
      case Expect::kPassage: passages_.back().text = std::move(value); break;
      case Expect::kSource: passages_.back().source.kind = std::move(value); break;
      default: break;
    }
    (void)member;
  }

  // Calls expected() again, so it must run before the stack or the pending member changes.
  bool type_error(const char* found) {
    return error(std::string("invalid type: ") + found + ", expected " + expect_name(expected()));
  }

  bool error(std::string message) {
    // The first message is kept, and returning false tells the parser to stop.
    if (message_.empty()) message_ = std::move(message);
    return false;
  }

  Expect root_;
  // Innermost container last.
  std::vector<Frame> stack_;
  std::string message_;
  RequestHeader header_;
  ExtractionResponse response_;
  Variant status_ = Variant::kNone;
  // Collected here because the response can take them only once the status is known to be
  // "extracted".
  std::vector<DocumentPassage> passages_;
  std::string reason_;
};

// Runs the strict decoder over `text` under the shared reader's rules (no
// NUL byte or byte-order mark, nothing but whitespace after the value, the
// nesting bound).
Status run_decoder(StrictDecoder& decoder, std::string_view text) {
  auto done = json::drive_sax(text, kMaxJsonDepth, decoder);
  if (done) return {};
  // A refusal by the decoder carries its own message; other failures, such as broken syntax, use
  // the reader's detail.
  if (done.error().kind == json::ReadFailureKind::kRefused && !decoder.message().empty())
    return fail(decoder.message());
  return fail(std::move(done.error().detail));
}

}  // namespace

Result<RequestHeader> decode_request_header(std::string_view text) {
  StrictDecoder decoder(Expect::kRequest);
  // On failure this returns early, so a partly filled record does not reach the caller.
  TROVEX_TRY(run_decoder(decoder, text));
  return decoder.take_header();
}

Result<ExtractionResponse> decode_extraction_response(std::string_view text) {
  StrictDecoder decoder(Expect::kResponse);
  TROVEX_TRY(run_decoder(decoder, text));
  return decoder.take_response();
}

}  // namespace trovex::protocol
