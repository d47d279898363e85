// The subcommands: preconditions in their fixed order, the calls into the
// index, and the text or JSON output. Nothing is printed before the step that
// produces the output has succeeded.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <system_error>
#include <utility>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include "base/platform/fs.h"
#include "base/text.h"
#include "trovex-assets/model_download.h"
#include "trovex-assets/model_manifest.h"
#include "trovex-cli/json_output.h"
#include "trovex-cli/mcp/server.h"
#include "trovex-cli/media_tools_lookup.h"
#include "trovex-cli/output.h"
#include "trovex-cli/program.h"
#include "trovex-core/database/index_handle.h"
#include "trovex-core/reconcile/lookups.h"
#include "trovex-core/reconcile/reconcile.h"
#include "trovex-core/search/name_statistics.h"
#include "trovex-core/search/search_request.h"
#include "trovex-semantic/gemma.h"
#include "trovex-service/indexing_run.h"
#include "trovex-service/search_entry.h"
#include "trovex-service/semantic_open.h"

namespace trovex {

namespace {

namespace fs = std::filesystem;

// `--db` must name an existing regular file (links followed); a failure to
// query the file counts as absent. Never creates anything.
Status require_index_file(const fs::path& db) {
  // With an error_code the query does not throw; a failed lookup gives false and takes the same
  // exit as a missing file.
  std::error_code ec;
  if (fs::is_regular_file(db, ec)) return {};
  return failf("Index {} does not exist; run `trovex index --db <path> --root <folder>` first", path_to_text(db));
}

// Shared by the index, stats and lexical search paths so that a failed open reads the same in
// each.
std::string cannot_open(const fs::path& db) { return fmt::format("Cannot open index {}", path_to_text(db)); }

// The database is opened before the root is examined, so a bad root fails the command but still
// leaves the index file behind. Each step returns early on failure, and the summary is printed
// only after both the reconcile and the statistics refresh have succeeded.
Status run_index(const cli::Index& command) {
  ExclusionRules rules = default_exclusion_rules();
  // Names from the command line are added to the defaults and do not replace them.
  for (const auto& name : command.exclude) rules.excluded_names.push_back(name);

  IndexHandle handle = TROVEX_TRY_CTX(open_search_database(command.db), cannot_open(command.db));

  // Resolving the root, checking it and reconciling sit in one lambda so that a failure in any of
  // them gains the same "Cannot index folder" context. An absent root therefore reports three
  // levels: that context, "resolve index root" and the system error.
  auto reconcile = [&]() -> Result<ReconciliationSummary> {
    const fs::path root = TROVEX_TRY_CTX(platform::canonicalize(command.root), "resolve index root");
    std::error_code ec;
    // A failed query also gives false here, so it is reported as not being a directory.
    if (!fs::is_directory(root, ec)) return fail("index root must be a directory");
    return reconcile_index(handle, root, {root}, rules);
  };
  const ReconciliationSummary summary = TROVEX_TRY_CTX(
      reconcile(), fmt::format("Cannot index folder {}", path_to_text(command.root)));

  // Runs after the reconcile so that the statistics are drawn from the updated index.
  TROVEX_TRY_CTX(refresh_name_statistics(handle), "Cannot prepare search statistics");

  TROVEX_TRY(write_stdout(fmt::format(
      "Discovered: {}  Indexed: {}  Unchanged: {}  Removed: {}  Skipped: {}  Extraction failures: {}\n",
      summary.discovered, summary.indexed, summary.unchanged, summary.removed, summary.skipped,
      summary.extraction_failures)));
  return {};
}

// Copies the options without checking them against each other. An inverted range, such as a
// minimum size of 10 with a maximum of 5, is rejected later by the search and surfaces as "Search
// failed".
SearchFilters search_filters(const cli::Search& command) {
  SearchFilters filters;
  filters.folder = command.folder;
  filters.code_only = command.code_only;
  filters.extension = command.extension;
  filters.min_size = command.min_size;
  filters.max_size = command.max_size;
  filters.min_duration_ms = command.min_duration_ms;
  filters.max_duration_ms = command.max_duration_ms;
  filters.modified_after_ms = command.modified_after_ms;
  filters.modified_before_ms = command.modified_before_ms;
  return filters;
}

// Snippets print on one line: each CR and each LF becomes one space.
std::string one_line(std::string_view snippet) {
  // The replacement is one for one, so the length stays the same: "a\r\nb" becomes "a", two
  // spaces, "b".
  std::string out(snippet);
  for (char& c : out)
    if (c == '\r' || c == '\n') c = ' ';
  return out;
}

// Hits go to standard output and the timing summary to standard error, so a pipe receives only the
// hits. Both texts are complete before either is written, so a failure to render the metrics
// prints nothing.
Status print_search_text(const std::vector<SearchHit>& hits, const SearchMetrics& metrics, bool debug_performance) {
  std::string out;
  for (const auto& hit : hits) {
    out += fmt::format("{} [{}]\n", hit.path, hit.match_kind);
    // Source, extraction error and snippet are each optional; a hit without them takes a single
    // line.
    if (hit.source) out += fmt::format("  {} {}\n", hit.source->kind, hit.source->number);
    if (hit.extraction_error) out += fmt::format("  Text extraction unavailable: {}\n", *hit.extraction_error);
    if (!hit.snippet.empty()) out += fmt::format("  {}\n", one_line(hit.snippet));
  }
  if (hits.empty()) out = "No matching files.\n";
  std::string summary = fmt::format("{} results \u00b7 {:.2f} ms (includes CLI initialization)\n",
                                    metrics.result_count, metrics.total_ms);
  if (debug_performance) {
    summary += TROVEX_TRY(render_metrics_json(metrics));
    summary += '\n';
  }
  // Must come before the summary: if this write fails, the function returns and standard error
  // carries only the error report.
  TROVEX_TRY(write_stdout(out));
  write_stderr(summary);
  return {};
}

Status run_search(const cli::Search& command) {
  // Checked before the index file, so a blank query is reported as such even when the index is
  // missing too.
  if (is_blank(command.query)) return fail("Search text cannot be empty");
  TROVEX_TRY(require_index_file(command.db));
  SearchRequest request{command.query, command.limit, search_filters(command), command.debug_performance};
  // Hybrid search needs both the model directory and the worker; with either absent the lexical
  // search runs.
  const bool hybrid = command.model_dir && command.embedding_worker;
  auto searched = hybrid ? run_hybrid_search_request(
                               HybridOpen{command.db, *command.model_dir, *command.embedding_worker, command.cpu_threads},
                               request)
                         : run_search_request(command.db, request);
  if (!searched) {
    SearchFailure& failure = searched.error();
    // The hybrid open (runtime start, then the index) reports its own failure.
    if (failure.step == SearchStep::kOpen && hybrid) return fail(std::move(failure.error));
    // A failed hybrid open has already returned, so the first choice applies to the lexical search
    // alone.
    const std::string context = failure.step == SearchStep::kOpen ? cannot_open(command.db)
                                : hybrid                          ? "Hybrid search failed"
                                                                  : "Search failed";
    return fail(std::move(failure.error).context(context));
  }
  const std::vector<SearchHit>& hits = searched->hits;
  const SearchMetrics& metrics = searched->metrics;

  if (command.json) {
    // Either performance flag changes the JSON from a bare array of hits to an object holding
    // results and metrics.
    std::string text = command.performance || command.debug_performance
                           ? TROVEX_TRY(render_search_report_json(hits, metrics))
                           : TROVEX_TRY(render_hits_json(hits));
    // The rendered JSON has no final line break of its own.
    text += '\n';
    return write_stdout(text);
  }
  // Only the debug flag is passed on, so --performance by itself does not alter text output.
  return print_search_text(hits, metrics, command.debug_performance);
}

Status run_stats(const cli::Stats& command) {
  // Has to precede the open, because open_search_database creates a missing file, as run_index
  // relies on.
  TROVEX_TRY(require_index_file(command.db));
  IndexHandle handle = TROVEX_TRY_CTX(open_search_database(command.db), cannot_open(command.db));
  const IndexedFileCounts counts = TROVEX_TRY_CTX(count_indexed_files(handle), "Cannot read index statistics");
  if (command.json) {
    std::string text = TROVEX_TRY(render_stats_json(counts.files, counts.content_files));
    text += '\n';
    return write_stdout(text);
  }
  return write_stdout(
      fmt::format("Files: {}  Files with searchable content: {}\n", counts.files, counts.content_files));
}

// Only the index file is checked here; the model options are handed to the server as given, and
// its status becomes the command's.
Status run_mcp(const cli::Mcp& command) {
  TROVEX_TRY(require_index_file(command.db));
  return mcp::serve({command.db, command.model_dir, command.embedding_worker, command.cpu_threads});
}

Status run_embed(const cli::Embed& command) {
  TROVEX_TRY(require_index_file(command.db));
  // The runtime starts before the index is opened, so a missing model is reported first, in the
  // runtime's own words and with no added context.
  std::unique_ptr<EmbeddingProvider> runtime = TROVEX_TRY(start_embedding_runtime(
      command.model_dir, command.embedding_worker, command.cpu_threads, /*query_role=*/false));
  // Owns the runtime from here on; dropping it ends the worker.
  HybridSearchService service = TROVEX_TRY(open_semantic_search_database(command.db, std::move(runtime)));
  constexpr std::string_view kFailed = "Semantic indexing failed; prior generation remains active";
  SemanticIndexReport report;
  if (command.text_only) {
    // No media tools are looked for.
    report = TROVEX_TRY_CTX(rebuild_text_generation(service), std::string(kFailed));
  } else {
    // Looked up only on this branch, so a text-only run cannot fail for want of ffmpeg or ffprobe.
    const media::MediaTools tools = TROVEX_TRY(cli::find_media_tools({command.ffmpeg, command.ffprobe}));
    const media::MediaPolicy policy;
    report = TROVEX_TRY_CTX(build_semantic_generation(service, tools, policy), std::string(kFailed));
  }
  // The report is JSON in every case; this command has no text form.
  std::string text = TROVEX_TRY(render_semantic_index_report_json(report));
  text += '\n';
  return write_stdout(text);
}

// The model directory is asked of the platform only when none was given; the
// banner goes out before the first byte is fetched.
Status run_setup(const cli::Setup& command) {
  const fs::path model_dir = command.model_dir ? *command.model_dir : TROVEX_TRY(assets::default_model_cache_dir());
  // Sent to standard error so that standard output holds just the final ready line.
  write_stderr("Setting up Google EmbeddingGemma 2; cached assets are reused (865 MB maximum download).\n");
  std::uint64_t progress = 0;
  TROVEX_TRY(assets::provision_model_assets(model_dir, progress));
  return write_stdout(fmt::format("Google model ready: {}\n", path_to_text(model_dir)));
}

}  // namespace

// The variant's current type selects exactly one runner, and that runner's status is returned
// unchanged.
Status run_cli(CliCommand command) {
  return std::visit(
      [](const auto& c) -> Status {
        using T = std::decay_t<decltype(c)>;
        // The branches are resolved separately for each alternative. A type added to CliCommand
        // needs its own line here, or its instance of the lambda would reach the end without
        // returning a status.
        if constexpr (std::is_same_v<T, cli::Index>) return run_index(c);
        if constexpr (std::is_same_v<T, cli::Search>) return run_search(c);
        if constexpr (std::is_same_v<T, cli::Stats>) return run_stats(c);
        if constexpr (std::is_same_v<T, cli::Mcp>) return run_mcp(c);
        if constexpr (std::is_same_v<T, cli::Embed>) return run_embed(c);
        if constexpr (std::is_same_v<T, cli::Setup>) return run_setup(c);
      },
      command);
}

}  // namespace trovex
