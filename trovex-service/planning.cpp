/*
 * Builds the task list in two passes that page through rows by id: passages from the index handle,
 * then files from the store. Both passes append to one vector, so the source task budget covers
 * text and media together and text draws on it first. A pass ends at the first empty page. A
 * failure in either pass fails the whole plan, so the caller gets no partial list.
 */
#include "trovex-service/planning.h"

#include "base/text.h"
#include "trovex-core/reconcile/column_values.h"
#include "trovex-media/fingerprint.h"
#include "trovex-media/image_check.h"
#include "trovex-media/media_kind.h"

namespace trovex {

namespace {

// The last row id of one page is the start of the next, so rows deleted between pages shift
// nothing. The page size is fixed in the text and does not follow kPlanningPage.
constexpr std::string_view kFilesAfter = "SELECT rowid,path,size,mtime FROM files WHERE rowid>?1 ORDER BY rowid LIMIT 64";

Status plan_text_tasks(IndexHandle& index, std::string_view fingerprint, std::vector<SourceTask>& tasks) {
  std::int64_t after = 0;
  while (true) {
    const std::vector<IndexedPassage> page = TROVEX_TRY(list_passages_after(index, after, kPlanningPage));
    if (page.empty()) return {};
    for (const IndexedPassage& passage : page) {
      // The position moves past a skipped passage too.
      after = passage.passage_id;
      if (is_blank(passage.text)) continue;
      // Checked before the append: a list of exactly kSourceTaskBudget tasks is accepted, and one
      // more fails the plan instead of being cut off.
      if (tasks.size() >= kSourceTaskBudget) return fail("Semantic source task budget exceeded");
      tasks.push_back(build_text_source_task(passage, fingerprint));
    }
  }
}

Status plan_media_tasks(SemanticStore& store, std::string_view fingerprint, const media::MediaPolicy& policy,
                        std::vector<SourceTask>& tasks) {
  std::int64_t after = 0;
  std::uint64_t media_files = 0;
  while (true) {
    const std::vector<FileRow> page = TROVEX_TRY(list_files_after(store, after));
    if (page.empty()) return {};
    for (const FileRow& row : page) {
      // Must precede the kind check: a page of 64 files without media would otherwise be read
      // again forever.
      after = row.rowid;
      const auto kind = media::classify_media_file(row.path);
      if (!kind) continue;
      // Counts classified files alone; file 10,000 passes and file 10,001 fails.
      if (++media_files > kMaxMediaFiles) return fail("Media generation exceeds 10000-file resource budget");
      if (tasks.size() >= kSourceTaskBudget) return fail("Semantic source task budget exceeded");
      // Images have a fixed size limit; other kinds take the policy's.
      const std::uint64_t budget = *kind == media::MediaKind::kImage ? media::kImageMaxFileBytes : policy.max_file_bytes;
      // A file that cannot be fingerprinted is planned without a digest; the
      // media phase meets the same failure and records it.
      auto fingerprinted = media::fingerprint_media_file(row.path, budget);
      std::string digest = fingerprinted ? std::move(fingerprinted->sha256) : std::string();
      tasks.push_back(build_media_source_task(row.path, row.rowid, std::move(digest), fingerprint));
    }
  }
}

}  // namespace

Result<std::vector<FileRow>> list_files_after(SemanticStore& store, std::int64_t after) {
  auto statement = TROVEX_TRY(store.connection.cached(kFilesAfter));
  TROVEX_TRY(statement->bind(1, after));
  std::vector<FileRow> rows;
  while (TROVEX_TRY(statement->step())) {
    // Designated initializers must follow the member order of FileRow, not the column order, hence
    // column 1 before column 0.
    rows.push_back(FileRow{
        .path = TROVEX_TRY(sql::column_string(*statement, 1)),
        .rowid = TROVEX_TRY(sql::column_integer(*statement, 0)),
        .size = TROVEX_TRY(sql::column_integer(*statement, 2)),
        .mtime = TROVEX_TRY(sql::column_integer(*statement, 3)),
    });
  }
  return rows;
}

Result<std::vector<SourceTask>> plan_source_tasks(IndexHandle& index, SemanticStore& store,
                                                  std::string_view fingerprint,
                                                  const std::optional<media::MediaPolicy>& policy) {
  std::vector<SourceTask> tasks;
  TROVEX_TRY(plan_text_tasks(index, fingerprint, tasks));
  // Without a policy the store is not read at all.
  if (policy) TROVEX_TRY(plan_media_tasks(store, fingerprint, *policy, tasks));
  return tasks;
}

}  // namespace trovex
