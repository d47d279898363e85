// Indexes one folder twice (the first run and an unchanged re-run) and
// reports files/s, MB/s and peak RSS. With --breakdown it also times the
// read-and-hash pass alone and a first run without the full-text triggers,
// to show where the first run's time goes.
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "bench/bench_support.h"
#include "trovex-core/database/index_handle.h"
#include "trovex-core/reconcile/directory_walk.h"
#include "trovex-core/reconcile/document_source.h"
#include "trovex-core/reconcile/reconcile.h"

namespace {

using namespace trovex::bench;

struct TreeSize {
  std::uint64_t files = 0;
  std::uint64_t bytes = 0;
};

// Each entry from the walk is tested twice: the outer test ends the loop when nothing is left, the
// inner one stops at the first walk error. After an error the totals cover just what was reached
// before it. Entries that are not regular files add neither a file nor bytes.
TreeSize measure_tree(const std::filesystem::path& root) {
  TreeSize size;
  trovex::DirectoryWalk walk(root);
  while (auto entry = walk.next()) {
    if (!*entry) break;
    if ((*entry)->type != trovex::EntryType::kRegular) continue;
    ++size.files;
    size.bytes += static_cast<std::uint64_t>((*entry)->st.st_size);
  }
  return size;
}

// Both rates divide the size measured by measure_tree, not the counts in the summary, so a re-run
// that indexes nothing is still rated over the whole tree. For 5000 files of 20,000,000 bytes in 2
// s it prints 2500 files/s and 10.0 MB/s.
void report(const char* label, double elapsed, const TreeSize& tree, const trovex::ReconciliationSummary& s) {
  std::printf("%-22s %8.3f s %10.0f files/s %8.1f MB/s  (discovered %llu indexed %llu unchanged %llu skipped %llu)\n",
              label, elapsed, tree.files / elapsed, tree.bytes / 1e6 / elapsed,
              static_cast<unsigned long long>(s.discovered), static_cast<unsigned long long>(s.indexed),
              static_cast<unsigned long long>(s.unchanged), static_cast<unsigned long long>(s.skipped));
}

// Extra statements run on the connection before indexing, for experiments
// ("PRAGMA cache_size=-262144").
std::vector<std::string> g_pragmas;

// Returns 0 or 1, which main uses as the exit code. Each call starts by deleting the database, so
// the second call under --breakdown discards what the first one built.
int index_twice(const std::filesystem::path& root, const std::filesystem::path& database, const TreeSize& tree,
                bool without_fts) {
  // The -wal and -shm companions go too, or SQLite could find an old log beside the new database.
  // Removing a file that does not exist is not an error here.
  std::filesystem::remove(database);
  std::filesystem::remove(database.string() + "-wal");
  std::filesystem::remove(database.string() + "-shm");
  auto handle = trovex::open_search_database(database);
  if (!handle) {
    std::fprintf(stderr, "open: %s\n", handle.error().to_string().c_str());
    return 1;
  }
  for (const auto& pragma : g_pragmas) {
    if (auto status = handle->connection.execute(pragma); !status) {
      std::fprintf(stderr, "%s: %s\n", pragma.c_str(), status.error().to_string().c_str());
      return 1;
    }
  }
  // The triggers must go before the first reconcile_index call, since rows written while they
  // exist would already include the full-text cost.
  if (without_fts) {
    for (const char* trigger : {"files_insert", "files_update", "files_names_insert", "files_names_update",
                                "files_content_insert", "files_content_update", "passages_insert"}) {
      (void)handle->connection.execute(std::string("DROP TRIGGER ") + trigger);
    }
  }
  const auto rules = trovex::default_exclusion_rules();
  // Both passes use the same handle and rules, so the second one meets the rows the first one
  // left.
  for (const char* label : {"first run", "unchanged re-run"}) {
    const auto start = Clock::now();
    auto summary = trovex::reconcile_index(*handle, root, {root}, rules);
    const double elapsed = seconds_since(start);
    if (!summary) {
      std::fprintf(stderr, "reconcile: %s\n", summary.error().to_string().c_str());
      return 1;
    }
    // The temporary string lives until the end of this full expression, so its c_str() stays valid
    // during the report call.
    report(without_fts ? (std::string(label) + " (no FTS)").c_str() : label, elapsed, tree, *summary);
    if (without_fts) break;
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s ROOT DATABASE [--breakdown] [--sql STATEMENT]...\n", argv[0]);
    return 2;
  }
  // canonical needs an existing path and throws otherwise; absolute does not, which suits a
  // database that may still have to be created.
  const auto root = std::filesystem::canonical(argv[1]);
  const std::filesystem::path database = std::filesystem::absolute(argv[2]);
  bool breakdown = false;
  for (int i = 3; i < argc; ++i) {
    if (std::string_view(argv[i]) == "--breakdown") breakdown = true;
    // The extra ++i consumes the statement, so it is not itself read as an option.
    if (std::string_view(argv[i]) == "--sql" && i + 1 < argc) g_pragmas.emplace_back(argv[++i]);
  }
  const TreeSize tree = measure_tree(root);
  std::printf("tree %s: %llu files, %.1f MB\n", root.c_str(), static_cast<unsigned long long>(tree.files),
              tree.bytes / 1e6);
  if (int rc = index_twice(root, database, tree, false)) return rc;
  // Peak RSS can only grow, so it is printed before the breakdown passes add to it.
  std::printf("peak RSS %ld KiB\n", peak_rss_kib());
  if (!breakdown) return 0;

  // Read and hash every document source, as each run does.
  const auto start = Clock::now();
  std::uint64_t hashed = 0;
  trovex::DirectoryWalk walk(root);
  while (auto entry = walk.next()) {
    if (!*entry) break;
    if ((*entry)->type != trovex::EntryType::kRegular) continue;
    if (auto source = trovex::read_document_source((*entry)->path); source && *source) hashed += (*source)->bytes.size();
  }
  const double read_hash = seconds_since(start);
  std::printf("%-22s %8.3f s %10.0f files/s %8.1f MB/s  (%.1f MB hashed)\n", "walk+read+hash only", read_hash,
              tree.files / read_hash, tree.bytes / 1e6 / read_hash, hashed / 1e6);
  return index_twice(root, database, tree, true);
}
