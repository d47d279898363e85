/*
 * Turns result records into JSON along two separate paths. For pretty text, a render function
 * creates a buffer, points a PrettyJsonWriter at it and lets the write functions stream members in
 * call order. For JSON values, the conversion functions build an object tree that write_json_value
 * later prints compactly. The two paths list the same record fields independently, so a field
 * added to one must be added to the other by hand. Optional fields are written as null instead of
 * being left out, which keeps the set of keys constant.
 */
#include "trovex-cli/json_output.h"

#include <cmath>

#include "base/json.h"

namespace trovex {

namespace {
// Only a starting capacity; longer texts simply make the string grow.
constexpr std::size_t kInitialBuffer = 128;
}  // namespace

// The depth is the number of open containers: with two open, the new line starts with four spaces.
// Callers must therefore push or pop has_members_ at the right moment.
void PrettyJsonWriter::newline_indent() {
  out_ += '\n';
  out_.append(has_members_.size() * 2, ' ');
}

// Puts the separator in front of a value, by one of three cases. After a key the value stays on
// the key's line, the outermost value gets nothing, and an array element gets a comma if it is not
// the first, then a new indented line.
void PrettyJsonWriter::before_value() {
  if (after_key_) {
    // Cleared at once, so that the flag covers one value only and the next element in a nested
    // array gets its own separator.
    after_key_ = false;
    return;
  }
  if (has_members_.empty()) return;  // the outermost value
  if (has_members_.back()) out_ += ',';
  has_members_.back() = true;
  newline_indent();
}

// Needs an open object, since back() on an empty vector is undefined. Exactly one value must
// follow each key, because the flag set here suppresses the comma and line break for that value.
void PrettyJsonWriter::key(std::string_view name) {
  if (has_members_.back()) out_ += ',';
  has_members_.back() = true;
  newline_indent();
  json::append_string(out_, name);
  out_ += ": ";
  after_key_ = true;
}

void PrettyJsonWriter::begin_object() {
  // Must run before the push, so the comma and indent are worked out for the parent and the parent
  // is marked as having members.
  before_value();
  out_ += '{';
  has_members_.push_back(false);
}

// Pops before indenting so the brace lines up with the line that opened the object. An object
// without members closes on the same line, as {}.
void PrettyJsonWriter::end_object() {
  const bool had_members = has_members_.back();
  has_members_.pop_back();
  if (had_members) newline_indent();
  out_ += '}';
}

void PrettyJsonWriter::begin_array() {
  before_value();
  out_ += '[';
  has_members_.push_back(false);
}

// Mirrors end_object, so an empty array comes out as []. Each begin call needs its matching end
// call, or later indentation and commas go to the wrong container.
void PrettyJsonWriter::end_array() {
  const bool had_members = has_members_.back();
  has_members_.pop_back();
  if (had_members) newline_indent();
  out_ += ']';
}

void PrettyJsonWriter::null() {
  before_value();
  out_ += "null";
}

void PrettyJsonWriter::boolean(bool value) {
  before_value();
  out_ += value ? "true" : "false";
}

void PrettyJsonWriter::string(std::string_view value) {
  before_value();
  json::append_string(out_, value);
}

void PrettyJsonWriter::int64(std::int64_t value) {
  before_value();
  json::append_int(out_, value);
}

void PrettyJsonWriter::uint64(std::uint64_t value) {
  before_value();
  json::append_uint(out_, value);
}

void PrettyJsonWriter::float64(double value) {
  before_value();
  json::append_double(out_, value);
}

void write_source_location_json(PrettyJsonWriter& w, const SourceLocation& source) {
  w.begin_object();
  w.key("kind");
  w.string(source.kind);
  w.key("number");
  w.uint64(source.number);
  w.end_object();
}

// The order of the calls is the order of the keys in the output, so moving a pair changes the
// printed text.
void write_search_hit_json(PrettyJsonWriter& w, const SearchHit& hit) {
  w.begin_object();
  w.key("path");
  w.string(hit.path);
  w.key("filename");
  w.string(hit.filename);
  w.key("snippet");
  w.string(hit.snippet);
  w.key("score");
  w.float64(hit.score);
  w.key("match_kind");
  w.string(hit.match_kind);
  w.key("source");
  if (hit.source)
    write_source_location_json(w, *hit.source);
  else
    w.null();
  w.key("extraction_error");
  if (hit.extraction_error)
    w.string(*hit.extraction_error);
  else
    w.null();
  w.end_object();
}

void write_trace_span_json(PrettyJsonWriter& w, const TraceSpan& span) {
  w.begin_object();
  w.key("name");
  w.string(span.name);
  w.key("start_ms");
  w.float64(span.start_ms);
  w.key("duration_ms");
  w.float64(span.duration_ms);
  w.key("parent");
  // Tested for presence, not for value, so a parent of 0 is written as 0 and only a missing one as
  // null.
  if (span.parent)
    w.uint64(*span.parent);
  else
    w.null();
  w.key("counters");
  w.begin_object();
  for (const auto& [name, value] : span.counters) {  // std::map: ascending byte order
    w.key(name);
    w.uint64(value);
  }
  w.end_object();
  w.end_object();
}

void write_search_metrics_json(PrettyJsonWriter& w, const SearchMetrics& metrics) {
  w.begin_object();
  w.key("total_ms");
  w.float64(metrics.total_ms);
  w.key("result_count");
  w.uint64(metrics.result_count);
  w.key("trace");
  // Keeps two cases apart: no trace gives null, while a trace without spans gives [].
  if (metrics.trace) {
    w.begin_array();
    for (const auto& span : *metrics.trace) write_trace_span_json(w, span);
    w.end_array();
  } else {
    w.null();
  }
  w.key("dropped_spans");
  w.uint64(metrics.dropped_spans);
  w.end_object();
}

void write_media_failure_json(PrettyJsonWriter& w, const MediaFailure& failure) {
  w.begin_object();
  w.key("path");
  w.string(failure.path);
  w.key("message");
  w.string(failure.message);
  w.end_object();
}

namespace {

// Each render function declares this buffer before its writer, which only holds a reference to it.
// The writer must not be used once the buffer has been returned.
std::string new_buffer() {
  std::string out;
  out.reserve(kInitialBuffer);
  return out;
}

void write_hits_array(PrettyJsonWriter& w, std::span<const SearchHit> hits) {
  w.begin_array();
  for (const auto& hit : hits) write_search_hit_json(w, hit);
  w.end_array();
}

}  // namespace

// The array is the outermost value, so no hits give the two characters [].
Result<std::string> render_hits_json(std::span<const SearchHit> hits) {
  std::string out = new_buffer();
  PrettyJsonWriter w(out);
  write_hits_array(w, hits);
  return out;
}

// Wraps the same hits array under "results" and puts the metrics beside it, so scripts read an
// object here and a bare array from render_hits_json.
Result<std::string> render_search_report_json(std::span<const SearchHit> hits, const SearchMetrics& metrics) {
  std::string out = new_buffer();
  PrettyJsonWriter w(out);
  w.begin_object();
  w.key("results");
  write_hits_array(w, hits);
  w.key("metrics");
  write_search_metrics_json(w, metrics);
  w.end_object();
  return out;
}

Result<std::string> render_metrics_json(const SearchMetrics& metrics) {
  std::string out = new_buffer();
  PrettyJsonWriter w(out);
  write_search_metrics_json(w, metrics);
  return out;
}

Result<std::string> render_stats_json(std::uint64_t files, std::uint64_t content_files) {
  std::string out = new_buffer();
  PrettyJsonWriter w(out);
  w.begin_object();
  w.key("files");
  w.uint64(files);
  w.key("content_files");
  w.uint64(content_files);
  w.end_object();
  return out;
}

// The failure count and the failure list come from separate fields of the report and are written
// as they are; neither is computed from the other. The generation is the one signed number.
Result<std::string> render_semantic_index_report_json(const SemanticIndexReport& r) {
  std::string out = new_buffer();
  PrettyJsonWriter w(out);
  w.begin_object();
  w.key("media_files");
  w.uint64(r.media_files);
  w.key("media_failures");
  w.uint64(r.media_failures);
  w.key("failures");
  w.begin_array();
  for (const auto& failure : r.failures) write_media_failure_json(w, failure);
  w.end_array();
  w.key("passages");
  w.uint64(r.passages);
  w.key("chunks");
  w.uint64(r.chunks);
  w.key("generation");
  w.int64(r.generation);
  w.key("model_fingerprint");
  w.string(r.model_fingerprint);
  w.key("reused_sources");
  w.uint64(r.reused_sources);
  w.key("reused_chunks");
  w.uint64(r.reused_chunks);
  w.key("encoded_sources");
  w.uint64(r.encoded_sources);
  w.key("document_inference_calls");
  w.uint64(r.document_inference_calls);
  w.key("image_inference_calls");
  w.uint64(r.image_inference_calls);
  w.key("audio_inference_calls");
  w.uint64(r.audio_inference_calls);
  w.key("resumed");
  w.boolean(r.resumed);
  w.end_object();
  return out;
}

// Stores a real null for NaN and the infinities, so code that inspects the value sees null too and
// not a float that merely prints that way.
JsonValue float_to_json_value(double value) {
  if (!std::isfinite(value)) return JsonValue(nullptr);
  return JsonValue(value);
}

JsonValue serialize_source_location_field(const std::optional<SourceLocation>& source) {
  if (!source) return JsonValue(nullptr);
  JsonValue value = JsonValue::object();
  value["kind"] = source->kind;
  // The cast fixes the stored kind as an unsigned number, which write_json_value then prints
  // through its unsigned branch.
  value["number"] = static_cast<std::uint64_t>(source->number);
  return value;
}

// The assignment order has no effect on the output: the object sorts its keys, so extraction_error
// comes first and source last, unlike in write_search_hit_json.
Result<JsonValue> search_hit_to_json_value(const SearchHit& hit) {
  JsonValue value = JsonValue::object();
  value["path"] = hit.path;
  value["filename"] = hit.filename;
  value["snippet"] = hit.snippet;
  value["score"] = float_to_json_value(hit.score);
  value["match_kind"] = hit.match_kind;
  value["source"] = serialize_source_location_field(hit.source);
  // Both branches are wrapped in JsonValue because the conditional operator needs a common type
  // for a string and null.
  value["extraction_error"] = hit.extraction_error ? JsonValue(*hit.extraction_error) : JsonValue(nullptr);
  return value;
}

Result<JsonValue> trace_span_to_json_value(const TraceSpan& span) {
  JsonValue value = JsonValue::object();
  value["name"] = span.name;
  value["start_ms"] = float_to_json_value(span.start_ms);
  value["duration_ms"] = float_to_json_value(span.duration_ms);
  value["parent"] = span.parent ? JsonValue(static_cast<std::uint64_t>(*span.parent)) : JsonValue(nullptr);
  JsonValue counters = JsonValue::object();
  for (const auto& [name, count] : span.counters) counters[name] = count;
  value["counters"] = std::move(counters);
  return value;
}

Result<JsonValue> search_metrics_to_json_value(const SearchMetrics& metrics) {
  JsonValue value = JsonValue::object();
  value["total_ms"] = float_to_json_value(metrics.total_ms);
  value["result_count"] = metrics.result_count;
  // Follows the same rule as the pretty form: a missing trace is null, an empty one is an empty
  // array.
  if (metrics.trace) {
    JsonValue spans = JsonValue::array();
    for (const auto& span : *metrics.trace) spans.push_back(TROVEX_TRY(trace_span_to_json_value(span)));
    value["trace"] = std::move(spans);
  } else {
    value["trace"] = nullptr;
  }
  value["dropped_spans"] = metrics.dropped_spans;
  return value;
}

Result<JsonValue> worker_info_to_json_value(const WorkerInfo& info) {
  JsonValue value = JsonValue::object();
  value["ready"] = info.ready;
  value["model"] = info.model;
  value["dimensions"] = info.dimensions;
  value["device"] = info.device;
  value["threads"] = info.threads;
  value["runtime"] = info.runtime;
  value["media_supported"] = info.media_supported;
  value["code_query_supported"] = info.code_query_supported;
  value["role"] = info.role;
  value["context_tokens"] = info.context_tokens;
  return value;
}

// Appends to the buffer without spaces or line breaks and calls itself for nested values, so the
// stack depth follows the nesting. An object with "b" set to true and "a" set to an array of 1 and
// 2 gives {"a":[1,2],"b":true}.
void write_json_value(std::string& out, const JsonValue& value) {
  switch (value.type()) {
    case JsonValue::value_t::boolean:
      out += value.get<bool>() ? "true" : "false";
      return;
    case JsonValue::value_t::number_integer:
      json::append_int(out, value.get<std::int64_t>());
      return;
    // Kept apart from the signed case so that values above the signed 64-bit maximum, such as
    // 18446744073709551615, are not turned negative.
    case JsonValue::value_t::number_unsigned:
      json::append_uint(out, value.get<std::uint64_t>());
      return;
    case JsonValue::value_t::number_float:
      json::append_double(out, value.get<double>());
      return;
    case JsonValue::value_t::string:
      // Takes a reference to the stored string, which avoids copying long snippets.
      json::append_string(out, value.get_ref<const std::string&>());
      return;
    case JsonValue::value_t::array: {
      out += '[';
      bool first = true;
      for (const auto& element : value) {
        if (!first) out += ',';
        first = false;
        write_json_value(out, element);
      }
      out += ']';
      return;
    }
    case JsonValue::value_t::object: {
      out += '{';
      // Each container has its own flag, since the recursive call for a member may write commas of
      // its own.
      bool first = true;
      for (const auto& [name, member] : value.items()) {
        if (!first) out += ',';
        first = false;
        json::append_string(out, name);
        out += ':';
        write_json_value(out, member);
      }
      out += '}';
      return;
    }
    default:  // null, binary, discarded
      out += "null";
      return;
  }
}

std::string json_value_to_text(const JsonValue& value) {
  std::string out = new_buffer();
  write_json_value(out, value);
  return out;
}

}  // namespace trovex
