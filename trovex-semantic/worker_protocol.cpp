/*
 * Turns the embedding worker's raw output into checked values, and requests for it into JSON text.
 * The reader cuts the byte stream into single lines and parses each one; the decoders take such a
 * parsed value and build a handshake record, embeddings or text windows from it, or return an
 * error. Kinds and counts are tested before the values are handed on, because the worker is
 * another process and may write anything. Only the reader keeps state between calls; the free
 * functions work from their arguments alone.
 */
#include "trovex-semantic/worker_protocol.h"

#include <cerrno>
#include <cmath>
#include <cstring>
#include <limits>
#include <optional>
#include <utility>

#include <fmt/format.h>

#include "base/json.h"
#include "base/text.h"

namespace trovex {

namespace {

using Kind = json::StrictValue::Kind;

ReaderFailure protocol_failure(std::string text) {
  return ReaderFailure{ReaderFailure::Kind::kProtocol, std::move(text)};
}

ReaderFailure transport_failure(std::string text) {
  return ReaderFailure{ReaderFailure::Kind::kTransport, std::move(text)};
}

// Numbers are quoted with their value, while other kinds give just the kind's name, so a long
// string or array from the worker is not copied into an error message.
std::string describe_value(const json::StrictValue& value) {
  switch (value.kind) {
    case Kind::kFloat: return fmt::format("float `{}`", value.text);
    case Kind::kInteger: return fmt::format("integer `{}`", value.integer_number);
    case Kind::kUnsigned: return fmt::format("unsigned integer `{}`", value.unsigned_number);
    default: return std::string(json::kind_name(value.kind));
  }
}

}  // namespace

// ------------------------------------------------------------ line reader

WorkerLine WorkerLineReader::read_line() {
  // Shared by the two ways a line can break the budget: too many bytes, or output that ends before
  // the line feed.
  static constexpr std::string_view kBudget = "Gemma worker response exceeds protocol byte budget";
  std::string line;
  for (;;) {
    // The buffer is refilled only once it is used up. Bytes behind a line feed stay in it for the
    // next call, so one reader has to serve the descriptor throughout; a second one would miss
    // what the first has already read.
    if (begin_ == end_) {
      const Result<std::size_t> got = platform::read_some(fd_, buffer_, kBufferBytes, cancel_);
      if (!got) return transport_failure(fmt::format("Gemma worker read failed: {}", got.error().message()));
      if (*got == 0) {
        // Bytes without their line feed at the end of output are a line that
        // never finished: over the budget by definition.
        if (line.empty()) return transport_failure("Gemma worker closed its output");
        return protocol_failure(std::string(kBudget));
      }
      begin_ = 0;
      end_ = *got;
    }
    // Take bytes up to the line feed, never more than one past the budget.
    const std::size_t room = kMaxWorkerLineBytes + 1 - line.size();
    // The line holds at most the budget here, so the room is at least 1. With 4,194,300 bytes held
    // the room is 5: a line feed as the fourth new byte gives 4,194,304 and is accepted, while
    // five new bytes give 4,194,305 and fail below.
    const std::size_t available = std::min(end_ - begin_, room);
    const void* feed = std::memchr(buffer_ + begin_, '\n', available);
    const std::size_t take =
        feed != nullptr ? static_cast<std::size_t>(static_cast<const char*>(feed) - (buffer_ + begin_)) + 1 : available;
    line.append(buffer_ + begin_, take);
    begin_ += take;
    // Tested before the line feed is looked at, since the feed itself may be the one byte too
    // many.
    if (line.size() > kMaxWorkerLineBytes) return protocol_failure(std::string(kBudget));
    if (feed != nullptr) break;
  }
  // The line feed is still on the line; JSON allows it as trailing whitespace.
  json::ReadResult<json::StrictValue> value = json::parse_strict(line, kMaxWorkerJsonDepth);
  if (!value) return protocol_failure(fmt::format("Invalid Gemma worker JSON: {}", value.error().detail));
  return std::move(*value);
}

// ------------------------------------------------------------ handshake

Result<WorkerInfo> decode_worker_info(const json::StrictValue& value) {
  if (!value.is(Kind::kObject)) return failf("expected a WorkerInfo object, found {}", describe_value(value));

  // The order must match kMembers below, because each value is the index into both that table and
  // `found`. kFields comes last and so is the number of fields.
  enum Field { kReady, kModel, kDimensions, kDevice, kThreads, kRuntime, kMedia, kCode, kRole, kContext, kFields };
  struct Member {
    std::string_view name;
    Kind kind;
    bool required;
  };
  static constexpr Member kMembers[kFields] = {
      {"ready", Kind::kBoolean, true},         {"model", Kind::kString, true},
      {"dimensions", Kind::kUnsigned, true},   {"device", Kind::kString, true},
      {"threads", Kind::kUnsigned, true},      {"runtime", Kind::kString, true},
      {"media_supported", Kind::kBoolean, false}, {"code_query_supported", Kind::kBoolean, false},
      {"role", Kind::kString, false},          {"context_tokens", Kind::kUnsigned, false},
  };

  // Points into `value` and copies nothing; null means the member has not been seen yet.
  const json::StrictValue* found[kFields] = {};
  for (const json::StrictMember& member : value.members) {
    int field = -1;
    for (int i = 0; i < kFields; ++i) {
      if (kMembers[i].name == member.name) field = i;
    }
    if (field < 0) continue;
    // Comes before the kind check, so a second `model` is reported as a duplicate even when it is
    // also of the wrong kind.
    if (found[field] != nullptr) return failf("duplicate member `{}`", member.name);
    if (!member.value.is(kMembers[field].kind)) {
      return failf("member `{}` must be {}, found {}", member.name, json::kind_name(kMembers[field].kind),
                   describe_value(member.value));
    }
    found[field] = &member.value;
  }
  // Runs after the whole object has been read, so a member of the wrong kind is reported ahead of
  // a missing one.
  for (int i = 0; i < kFields; ++i) {
    if (kMembers[i].required && found[i] == nullptr) return failf("missing member `{}`", kMembers[i].name);
  }

  // Absent optional members read as false, an empty string or 0. A worker that leaves out `role`
  // can therefore still decode, but it fails the contract of a query worker, which asks for
  // "query" and 512 tokens.
  auto boolean = [&](int i) { return found[i] != nullptr && found[i]->boolean; };
  auto text = [&](int i) { return found[i] != nullptr ? found[i]->text : std::string(); };
  auto number = [&](int i) { return found[i] != nullptr ? found[i]->unsigned_number : 0; };
  WorkerInfo info;
  info.ready = boolean(kReady);
  info.model = text(kModel);
  info.dimensions = number(kDimensions);
  info.device = text(kDevice);
  info.threads = number(kThreads);
  info.runtime = text(kRuntime);
  info.media_supported = boolean(kMedia);
  info.code_query_supported = boolean(kCode);
  info.role = text(kRole);
  info.context_tokens = number(kContext);
  return info;
}

bool handshake_honours_contract(const WorkerInfo& info, const HandshakeExpectation& expected) {
  // The role and context size matter only to a query worker.
  if (expected.query_role && (info.role != "query" || info.context_tokens != kQueryContextTokens)) return false;
  if (!info.ready) return false;
  if (info.model != kExpectedWorkerModel) return false;
  if (info.dimensions != kEmbeddingDimensions) return false;
  if (info.runtime != kExpectedWorkerRuntime) return false;
  if (info.threads != expected.threads) return false;
  // Without force_cpu both devices pass, even if the caller hoped for a gpu; force_cpu narrows the
  // choice to "cpu".
  if (info.device != "cpu" && info.device != "gpu") return false;
  if (expected.force_cpu && info.device != "cpu") return false;
  return true;
}

// ------------------------------------------------------------ requests

void insert_request_member(WorkerRequest& request, std::string name, RequestValue value) {
  // A later value for the same name replaces the earlier one, so a request cannot hold a name
  // twice.
  request.insert_or_assign(std::move(name), std::move(value));
}

// Walks the map in key order, so equal requests give equal bytes: `b` = true and `a` = 7 become
// {"a":7,"b":true}, whichever was inserted first. On an error the partly built text is dropped.
Result<std::string> encode_worker_request(const WorkerRequest& request) {
  std::string out;
  auto append_text = [&](std::string_view text) -> Status {
    // Applied to names, strings and list items alike, before the text is appended.
    if (!is_valid_utf8(text)) return fail("Gemma request text is not valid UTF-8");
    json::append_string(out, text);
    return {};
  };
  out += '{';
  bool first = true;
  for (const auto& [name, value] : request) {
    if (!first) out += ',';
    first = false;
    TROVEX_TRY(append_text(name));
    out += ':';
    if (const bool* flag = std::get_if<bool>(&value)) {
      out += *flag ? "true" : "false";
    } else if (const std::uint64_t* number = std::get_if<std::uint64_t>(&value)) {
      json::append_uint(out, *number);
    } else if (const std::string* text = std::get_if<std::string>(&value)) {
      TROVEX_TRY(append_text(*text));
    } else {
      out += '[';
      bool first_text = true;
      // The list is the last alternative of RequestValue, so std::get cannot fail here. A new
      // alternative needs its own branch above, or this line would throw. An empty list is written
      // as [].
      for (const std::string& item : std::get<std::vector<std::string>>(value)) {
        if (!first_text) out += ',';
        first_text = false;
        TROVEX_TRY(append_text(item));
      }
      out += ']';
    }
  }
  out += '}';
  return out;
}

// ------------------------------------------------------------ answers

const json::StrictValue* answer_member(const json::StrictValue& answer, std::string_view name, Kind kind) {
  // Looks only at the member that last_member returns; if that one is of another kind, no other is
  // tried. The result points into `answer` and is valid only as long as it is.
  if (!answer.is(Kind::kObject)) return nullptr;
  const json::StrictValue* member = answer.last_member(name);
  return member != nullptr && member->is(kind) ? member : nullptr;
}

namespace {

// A JSON number as the nearest float; a value beyond the float range
// becomes infinite (the conversion itself would be undefined).
std::optional<float> to_float(const json::StrictValue& value) {
  switch (value.kind) {
    case Kind::kUnsigned: return static_cast<float>(value.unsigned_number);
    case Kind::kInteger: return static_cast<float>(value.integer_number);
    case Kind::kFloat: {
      const double d = value.float_number;
      if (std::isnan(d)) return std::numeric_limits<float>::quiet_NaN();
      // Compared as double, before the conversion. For example 1e39 is above the float maximum of
      // about 3.4e38 and becomes infinity, which validate_embedding_batch then refuses as not
      // finite.
      if (std::fabs(d) > static_cast<double>(std::numeric_limits<float>::max()))
        return d > 0 ? std::numeric_limits<float>::infinity() : -std::numeric_limits<float>::infinity();
      return static_cast<float>(d);
    }
    default: return std::nullopt;
  }
}

// Differs from answer_member in saying why there is no array. The pointer borrows from `answer`.
Result<const json::StrictValue*> required_array(const json::StrictValue& answer, std::string_view name) {
  if (!answer.is(Kind::kObject)) return failf("expected an answer object, found {}", describe_value(answer));
  const json::StrictValue* member = answer.last_member(name);
  if (member == nullptr) return failf("missing member `{}`", name);
  if (!member->is(Kind::kArray)) return failf("member `{}` must be array, found {}", name, describe_value(*member));
  return member;
}

}  // namespace

// Works in two passes: all elements are first converted to floats, then the count, the shapes and
// the norms are checked. An element that is no number is thus reported before a wrong batch
// length.
Result<std::vector<Embedding>> validate_embedding_batch(const json::StrictValue& answer, std::size_t expected) {
  const json::StrictValue* vectors = TROVEX_TRY(required_array(answer, "vectors"));
  std::vector<Embedding> out;
  // The worker chose this count and it is not checked yet, so the advance allocation is capped;
  // push_back still grows the vector beyond it.
  out.reserve(std::min(vectors->elements.size(), kMaxDocumentBatch));
  for (std::size_t i = 0; i < vectors->elements.size(); ++i) {
    const json::StrictValue& vector = vectors->elements[i];
    if (!vector.is(Kind::kArray)) return failf("vector {} must be array, found {}", i, describe_value(vector));
    Embedding values;
    values.reserve(vector.elements.size());
    for (const json::StrictValue& element : vector.elements) {
      const std::optional<float> number = to_float(element);
      if (!number) return failf("vector {} must hold numbers, found {}", i, describe_value(element));
      values.push_back(*number);
    }
    out.push_back(std::move(values));
  }
  if (out.size() != expected) return fail("Gemma returned incorrect embedding batch length");
  for (const Embedding& vector : out) {
    if (vector.size() != kEmbeddingDimensions) return fail("Invalid Gemma embedding shape or values");
    float sum = 0.0f;
    for (const float value : vector) {
      if (!std::isfinite(value)) return fail("Invalid Gemma embedding shape or values");
      sum += value * value;
    }
    // A norm of 1.00005 passes and one of 1.0002 fails. Finite values can still overflow the sum
    // to infinity, which fails too, and the negated comparison would also refuse a NaN.
    if (!(std::fabs(std::sqrt(sum) - 1.0f) < 0.0001f)) return fail("Gemma embedding is not L2 normalized");
  }
  return out;
}

Result<std::vector<TextWindow>> decode_text_windows(const json::StrictValue& answer) {
  const json::StrictValue* windows = TROVEX_TRY(required_array(answer, "windows"));
  std::vector<TextWindow> out;
  // Limits only the first allocation; a longer array is still decoded in full.
  out.reserve(std::min<std::size_t>(windows->elements.size(), 257));
  for (std::size_t i = 0; i < windows->elements.size(); ++i) {
    const json::StrictValue& window = windows->elements[i];
    if (!window.is(Kind::kObject)) return failf("window {} must be object, found {}", i, describe_value(window));
    struct Member {
      std::string_view name;
      Kind kind;
    };
    // The order is tied to the indexes of `found` and to the fields of TextWindow filled in at the
    // end of the loop.
    static constexpr Member kMembers[] = {
        {"text", Kind::kString}, {"start_byte", Kind::kUnsigned}, {"end_byte", Kind::kUnsigned}};
    const json::StrictValue* found[3] = {};
    for (const json::StrictMember& member : window.members) {
      for (int field = 0; field < 3; ++field) {
        // A name that matches no entry passes through all three rounds and is ignored.
        if (kMembers[field].name != member.name) continue;
        if (found[field] != nullptr) return failf("window {}: duplicate member `{}`", i, member.name);
        if (!member.value.is(kMembers[field].kind)) {
          return failf("window {}: member `{}` must be {}, found {}", i, member.name,
                       json::kind_name(kMembers[field].kind), describe_value(member.value));
        }
        found[field] = &member.value;
      }
    }
    for (int field = 0; field < 3; ++field) {
      if (found[field] == nullptr) return failf("window {}: missing member `{}`", i, kMembers[field].name);
    }
    // The offsets are taken as sent: their order, and whether they fit the text, is left to the
    // caller.
    out.push_back(TextWindow{found[0]->text, found[1]->unsigned_number, found[2]->unsigned_number});
  }
  return out;
}

}  // namespace trovex
