// JSON output of the system's result records, in two forms: pretty text
// streamed into one buffer with members in declared order (the command line),
// and JSON values whose object keys come out in ascending byte order (the MCP
// tools). Both write strings and numbers with the base JSON primitives.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.h"
#include "trovex-core/metrics/types.h"
#include "trovex-core/protocol/passage.h"
#include "trovex-core/protocol/semantic_records.h"
#include "trovex-core/search/types.h"

namespace trovex {

// Streams indented JSON (two spaces per level) into a caller's buffer.
class PrettyJsonWriter {
 public:
  explicit PrettyJsonWriter(std::string& out) : out_(out) {}

  void begin_object();
  void end_object();
  void begin_array();
  void end_array();
  // The key of the next member of the open object.
  void key(std::string_view name);

  void null();
  void boolean(bool value);
  void string(std::string_view value);
  void int64(std::int64_t value);
  void uint64(std::uint64_t value);
  void float64(double value);  // non-finite values as null

 private:
  void before_value();
  void newline_indent();

  std::string& out_;
  std::vector<bool> has_members_;  // one entry per open container
  bool after_key_ = false;
};

void write_search_hit_json(PrettyJsonWriter& writer, const SearchHit& hit);
void write_source_location_json(PrettyJsonWriter& writer, const SourceLocation& source);
void write_search_metrics_json(PrettyJsonWriter& writer, const SearchMetrics& metrics);
void write_trace_span_json(PrettyJsonWriter& writer, const TraceSpan& span);
void write_media_failure_json(PrettyJsonWriter& writer, const MediaFailure& failure);

// Whole pretty texts, without a trailing line break.
Result<std::string> render_hits_json(std::span<const SearchHit> hits);
Result<std::string> render_search_report_json(std::span<const SearchHit> hits, const SearchMetrics& metrics);
Result<std::string> render_metrics_json(const SearchMetrics& metrics);
Result<std::string> render_stats_json(std::uint64_t files, std::uint64_t content_files);
Result<std::string> render_semantic_index_report_json(const SemanticIndexReport& report);

// JSON values; objects keep their keys in ascending byte order.
using JsonValue = nlohmann::json;

Result<JsonValue> search_hit_to_json_value(const SearchHit& hit);
JsonValue serialize_source_location_field(const std::optional<SourceLocation>& source);
Result<JsonValue> search_metrics_to_json_value(const SearchMetrics& metrics);
Result<JsonValue> trace_span_to_json_value(const TraceSpan& span);
Result<JsonValue> worker_info_to_json_value(const WorkerInfo& info);

// A float as a value: null when not finite.
JsonValue float_to_json_value(double value);

// Compact JSON text of a value, with the base string escaping and number format.
void write_json_value(std::string& out, const JsonValue& value);
std::string json_value_to_text(const JsonValue& value);

}  // namespace trovex
