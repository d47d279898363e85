// The two JSON forms: pretty records in declared order and values with keys
// in ascending byte order, both with the base string and number format.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "trovex-cli/json_output.h"

namespace trovex {
namespace {

// A hit with source and extraction_error left unset, so tests start from the null case and change
// just the fields they are about.
SearchHit plain_hit() {
  SearchHit hit;
  hit.path = "/r/notes.txt";
  hit.filename = "notes.txt";
  // Mixes characters that need escaping with ones that do not. The space after \x01 and the slash
  // after \xa9 also end those hex escapes, which would otherwise swallow any hex digits that
  // followed.
  hit.snippet = "a \"b\"\tc\x01 \xc3\xa9/\x7f";
  hit.score = 1.0;
  hit.match_kind = "filename";
  return hit;
}

TEST(PrettyJson, EmptyHitListAndEmptyContainers) {
  EXPECT_EQ(render_hits_json({}).value(), "[]");
  SearchMetrics with_empty_trace;
  // emplace() makes the trace present but empty, which prints as []. Left unset, as in the last
  // check of this test, it prints as null. Readers of the output can thus tell a trace with no
  // spans from no trace at all.
  with_empty_trace.trace.emplace();
  EXPECT_EQ(render_metrics_json(with_empty_trace).value(),
            "{\n  \"total_ms\": 0.0,\n  \"result_count\": 0,\n  \"trace\": [],\n  \"dropped_spans\": 0\n}");
  EXPECT_EQ(render_metrics_json(SearchMetrics{}).value(),
            "{\n  \"total_ms\": 0.0,\n  \"result_count\": 0,\n  \"trace\": null,\n  \"dropped_spans\": 0\n}");
}

TEST(PrettyJson, HitWithNullsAndEscapes) {
  EXPECT_EQ(render_hits_json(std::vector<SearchHit>{plain_hit()}).value(),
            "[\n"
            "  {\n"
            "    \"path\": \"/r/notes.txt\",\n"
            "    \"filename\": \"notes.txt\",\n"
            "    \"snippet\": \"a \\\"b\\\"\\tc\\u0001 \xc3\xa9/\x7f\",\n"
            "    \"score\": 1.0,\n"
            "    \"match_kind\": \"filename\",\n"
            "    \"source\": null,\n"
            "    \"extraction_error\": null\n"
            "  }\n"
            "]");
}

TEST(PrettyJson, SearchReportWithSourceAndSpans) {
  SearchHit hit = plain_hit();
  hit.snippet = "x";
  hit.score = 0.5;
  hit.match_kind = "content";
  hit.source = SourceLocation{"page", 3};
  hit.extraction_error = "bad\nthing";
  SearchMetrics metrics;
  metrics.total_ms = 12.25;
  metrics.result_count = 1;
  metrics.dropped_spans = 2;
  metrics.trace.emplace();
  metrics.trace->push_back(TraceSpan{"cli.index_open", 0.0, 1.5, std::nullopt, {}});
  // Parent 0 is a set value and must print as 0, unlike the unset parent above it, which prints
  // null. The counters are given with b_rows first and come out with a_rows first, although the
  // span's own fields keep their declared order.
  metrics.trace->push_back(TraceSpan{"lexical.search", 1.5, 3.0, 0, {{"b_rows", 2}, {"a_rows", 1}}});
  EXPECT_EQ(render_search_report_json(std::vector<SearchHit>{hit}, metrics).value(),
            "{\n"
            "  \"results\": [\n"
            "    {\n"
            "      \"path\": \"/r/notes.txt\",\n"
            "      \"filename\": \"notes.txt\",\n"
            "      \"snippet\": \"x\",\n"
            "      \"score\": 0.5,\n"
            "      \"match_kind\": \"content\",\n"
            "      \"source\": {\n"
            "        \"kind\": \"page\",\n"
            "        \"number\": 3\n"
            "      },\n"
            "      \"extraction_error\": \"bad\\nthing\"\n"
            "    }\n"
            "  ],\n"
            "  \"metrics\": {\n"
            "    \"total_ms\": 12.25,\n"
            "    \"result_count\": 1,\n"
            "    \"trace\": [\n"
            "      {\n"
            "        \"name\": \"cli.index_open\",\n"
            "        \"start_ms\": 0.0,\n"
            "        \"duration_ms\": 1.5,\n"
            "        \"parent\": null,\n"
            "        \"counters\": {}\n"
            "      },\n"
            "      {\n"
            "        \"name\": \"lexical.search\",\n"
            "        \"start_ms\": 1.5,\n"
            "        \"duration_ms\": 3.0,\n"
            "        \"parent\": 0,\n"
            "        \"counters\": {\n"
            "          \"a_rows\": 1,\n"
            "          \"b_rows\": 2\n"
            "        }\n"
            "      }\n"
            "    ],\n"
            "    \"dropped_spans\": 2\n"
            "  }\n"
            "}");
}

TEST(PrettyJson, ScoresInTheFloatFormat) {
  // The cases bracket the switch to exponent form: 0.00001 is written out but 0.000001 becomes
  // 1e-6, and 1e15 is written out but 1e16 is not. Whole numbers written out keep a ".0", and
  // negative zero keeps its sign. JSON has no form for NaN or infinity, so both become null.
  const std::vector<std::pair<double, std::string>> cases = {
      {1.0, "1.0"},
      {1e20, "1e20"},
      {0.00001, "0.00001"},
      {0.000001, "1e-6"},
      {1e16, "1e16"},
      {1e15, "1000000000000000.0"},
      {-0.0, "-0.0"},
      {0.0, "0.0"},
      {1.5e-7, "1.5e-7"},
      {2.5e20, "2.5e20"},
      {0.00025, "0.00025"},
      {std::nan(""), "null"},
      {std::numeric_limits<double>::infinity(), "null"},
  };
  for (const auto& [score, text] : cases) {
    SearchHit hit = plain_hit();
    hit.score = score;
    const std::string out = render_hits_json(std::vector<SearchHit>{hit}).value();
    // The comma and newline close the match, so "1.0" cannot pass as the start of a longer number.
    // The next check repeats this for the compact writer, which puts no space after the colon.
    EXPECT_NE(out.find("\"score\": " + text + ",\n"), std::string::npos) << out;
    EXPECT_NE(json_value_to_text(search_hit_to_json_value(hit).value()).find("\"score\":" + text + ","),
              std::string::npos)
        << text;
  }
}

TEST(PrettyJson, StatsAndSemanticReport) {
  EXPECT_EQ(render_stats_json(3, 2).value(), "{\n  \"files\": 3,\n  \"content_files\": 2\n}");
  SemanticIndexReport report;
  report.media_files = 2;
  report.media_failures = 1;
  report.failures.push_back({"/r/a.mp4", "Decoder failed: x"});
  // A negative generation must keep its sign. Counts not set here are expected as 0, not left out.
  report.generation = -1;
  report.model_fingerprint = "fp";
  report.resumed = true;
  EXPECT_EQ(render_semantic_index_report_json(report).value(),
            "{\n  \"media_files\": 2,\n  \"media_failures\": 1,\n  \"failures\": [\n    {\n"
            "      \"path\": \"/r/a.mp4\",\n      \"message\": \"Decoder failed: x\"\n    }\n  ],\n"
            "  \"passages\": 0,\n  \"chunks\": 0,\n  \"generation\": -1,\n  \"model_fingerprint\": \"fp\",\n"
            "  \"reused_sources\": 0,\n  \"reused_chunks\": 0,\n  \"encoded_sources\": 0,\n"
            "  \"document_inference_calls\": 0,\n  \"image_inference_calls\": 0,\n"
            "  \"audio_inference_calls\": 0,\n  \"resumed\": true\n}");
  // Reuses the report to show that an emptied list closes on the key's own line.
  report.failures.clear();
  EXPECT_NE(render_semantic_index_report_json(report).value().find("\"failures\": [],\n"), std::string::npos);
}

TEST(JsonValues, KeysInAscendingByteOrder) {
  SearchHit hit = plain_hit();
  hit.snippet = "s";
  EXPECT_EQ(json_value_to_text(search_hit_to_json_value(hit).value()),
            "{\"extraction_error\":null,\"filename\":\"notes.txt\",\"match_kind\":\"filename\","
            "\"path\":\"/r/notes.txt\",\"score\":1.0,\"snippet\":\"s\",\"source\":null}");
  // The largest 32-bit unsigned number must come out whole, neither negative nor as a float.
  hit.source = SourceLocation{"line", 4294967295u};
  EXPECT_NE(json_value_to_text(search_hit_to_json_value(hit).value())
                .find("\"source\":{\"kind\":\"line\",\"number\":4294967295}"),
            std::string::npos);

  // The values are matched to fields by position, so reordering the fields of WorkerInfo could
  // swap values of the same type without a compile error. Here false and the true after it are
  // media_supported and code_query_supported.
  WorkerInfo info{true, "m", 768, "cpu", 4, "llama", false, true, "query", 2048};
  EXPECT_EQ(json_value_to_text(worker_info_to_json_value(info).value()),
            "{\"code_query_supported\":true,\"context_tokens\":2048,\"device\":\"cpu\",\"dimensions\":768,"
            "\"media_supported\":false,\"model\":\"m\",\"ready\":true,\"role\":\"query\",\"runtime\":\"llama\","
            "\"threads\":4}");
}

TEST(JsonValues, MetricsAndSpans) {
  SearchMetrics metrics;
  // total_ms is a plain number, yet it can still print as null: NaN has no JSON form.
  metrics.total_ms = std::numeric_limits<double>::quiet_NaN();
  EXPECT_EQ(json_value_to_text(search_metrics_to_json_value(metrics).value()),
            "{\"dropped_spans\":0,\"result_count\":0,\"total_ms\":null,\"trace\":null}");
  metrics.total_ms = 2.0;
  metrics.trace.emplace();
  // Counter keys in byte order: upper case before lower case, "Z" < "a".
  metrics.trace->push_back(TraceSpan{"s\"1", 0.1, 1e-7, 7, {{"b", 1}, {"Z", 2}, {"a", 18446744073709551615u}}});
  // A span with neither parent nor counters keeps both keys, as null and {}.
  metrics.trace->push_back(TraceSpan{"s2", 0.0, 0.0, std::nullopt, {}});
  EXPECT_EQ(json_value_to_text(search_metrics_to_json_value(metrics).value()),
            "{\"dropped_spans\":0,\"result_count\":0,\"total_ms\":2.0,\"trace\":["
            "{\"counters\":{\"Z\":2,\"a\":18446744073709551615,\"b\":1},\"duration_ms\":1e-7,\"name\":\"s\\\"1\","
            "\"parent\":7,\"start_ms\":0.1},"
            "{\"counters\":{},\"duration_ms\":0.0,\"name\":\"s2\",\"parent\":null,\"start_ms\":0.0}]}");
  // Non-ASCII keys sort by their UTF-8 bytes, after every ASCII key.
  JsonValue value = JsonValue::object();
  // Keys go in as é, z, A and come out as A, z, é. The first byte of é is 0xc3, which ranks above
  // z (0x7a) only when bytes compare as unsigned; as signed char it would be negative and sort
  // first.
  value["\xc3\xa9"] = 1;
  value["z"] = -5;
  value["A"] = JsonValue::array();
  EXPECT_EQ(json_value_to_text(value), "{\"A\":[],\"z\":-5,\"\xc3\xa9\":1}");
}

}  // namespace
}  // namespace trovex
