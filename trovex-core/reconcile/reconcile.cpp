/*
 * Walks the given scopes, reads and hashes each regular file it admits, and rewrites the database
 * rows of those that are new, changed or failed last time. `reconcile_index` opens the
 * transaction, `run_in_transaction` drives one `Reconciliation`, and each entry passes from
 * `prepare_entry` through the `pending_` queue to `finish`. PDF and DOCX extraction runs on
 * threads, while the SQL here is issued by the walking thread, in walk order. Paths met on the
 * walk go into the temporary table `seen_paths`. Deletion compares rows with that table, so it has
 * to follow the walks of all scopes.
 */
#include "trovex-core/reconcile/reconcile.h"

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <deque>
#include <future>
#include <mutex>
#include <string_view>
#include <system_error>
#include <thread>

#include "base/text.h"
#include "trovex-core/reconcile/column_values.h"
#include "trovex-core/reconcile/document_source.h"
#include "trovex-core/reconcile/file_metadata.h"

namespace trovex {

namespace {

constexpr std::size_t kMaxStoredErrorChars = 2'048;

// Documents extracted at once, each by a worker process of its own: one per
// core up to six (beyond six a mixed tree of code and PDF manuals indexes no
// faster, the walk itself being the limit), and the document bytes they may
// hold together, read or extracted, until they are written (one document is
// always let through).
std::size_t max_extraction_runs() {
  // `hardware_concurrency` may return 0 when the count is unknown, and the clamp turns that into
  // 1; 4 cores give 4 and 16 give 6.
  static const std::size_t runs = std::clamp<std::size_t>(std::thread::hardware_concurrency(), 1, 6);
  return runs;
}
constexpr std::size_t kMaxRunningDocumentBytes = 96u << 20;
// Files read ahead of the oldest running extraction and the bytes they hold.
constexpr std::size_t kMaxPendingFiles = 512;
constexpr std::size_t kMaxPendingBytes = 64u << 20;

// A plain INSERT on purpose: the primary key makes a repeated path fail, and `record_seen` depends
// on that failure.
constexpr std::string_view kInsertSeenPath = "INSERT INTO seen_paths(path) VALUES (?1)";
constexpr std::string_view kForgetSeenPath = "DELETE FROM seen_paths WHERE path=?1";
constexpr std::string_view kSelectExisting =
    "SELECT size,mtime,root,extracted_sha256,extraction_error FROM files WHERE path=?1";
// An existing row is updated in place, so its `change_revision` survives and grows by the bound
// amount; `finish` binds 0, which leaves the counter as it was.
constexpr std::string_view kUpsertFile =
    "INSERT INTO files(path,root,filename,content,size,mtime,extension,extraction_error,extracted_sha256,"
    "change_revision) VALUES (?1,?2,?3,?4,?5,?6,?7,?8,?9,?10)\n"
    "            ON CONFLICT(path) DO UPDATE SET root=excluded.root, filename=excluded.filename,\n"
    "            content=excluded.content, size=excluded.size, mtime=excluded.mtime,\n"
    "            extension=excluded.extension, extraction_error=excluded.extraction_error, "
    "extracted_sha256=excluded.extracted_sha256,\n"
    "            change_revision=files.change_revision+excluded.change_revision";
constexpr std::string_view kDeletePassages = "DELETE FROM passages WHERE file_path=?1";
constexpr std::string_view kInsertPassage =
    "INSERT INTO passages(text,file_path,kind,number) VALUES (?1,?2,?3,?4)";
// ?2 is the scope itself, ?3 the scope plus "/", and ?4 is 1 when the scope is the whole root.
// With scope "/r/a" the rows "/r/a" and "/r/a/x" match but "/r/ab" does not. Comparing with
// `substr` instead of LIKE keeps "%" and "_" in paths literal.
constexpr std::string_view kDeleteVanished =
    "DELETE FROM files WHERE root=?1 AND (?4 OR path=?2 OR substr(path,1,length(?3))=?3)\n"
    "            AND NOT EXISTS (SELECT 1 FROM seen_paths WHERE seen_paths.path=files.path)";

struct Components {
  bool absolute = false;
  // Views into the path that was split, so that string must outlive this object.
  std::vector<std::string_view> names;
  bool operator==(const Components&) const = default;
};

// Separators are "/", a doubled or trailing one adds no component; "." and
// ".." are kept as names so that the normalisation check can refuse them.
Components split_components(std::string_view path) {
  // For "/a//b/" the pieces at 0 and 3 are empty and dropped, "a" and "b" are kept, and `pos` ends
  // at 6, the length. The result is absolute with two names.
  Components out;
  out.absolute = !path.empty() && path.front() == '/';
  std::size_t pos = 0;
  while (pos < path.size()) {
    std::size_t end = path.find('/', pos);
    if (end == std::string_view::npos) end = path.size();
    if (end > pos) out.names.push_back(path.substr(pos, end - pos));
    pos = end + 1;
  }
  return out;
}

// Compares whole names, so "/a/bc" is not under "/a/b" although the text begins alike. A path is a
// prefix of itself, and "/" is a prefix of every absolute path.
bool starts_with_components(std::string_view path, std::string_view prefix) {
  const Components p = split_components(path);
  const Components q = split_components(prefix);
  if (p.absolute != q.absolute || q.names.size() > p.names.size()) return false;
  for (std::size_t i = 0; i < q.names.size(); ++i)
    if (p.names[i] != q.names[i]) return false;
  return true;
}

// A file removed since the walk listed it (or whose folder was replaced):
// it is treated as never listed, so a row it had goes like any vanished
// file's. Every other failure still fails the run.
bool is_vanished(const Error& error) {
  const int code = error.io_code();
  return error.top().kind == ErrorKind::kIo && (code == ENOENT || code == ENOTDIR);
}

// Matches lower case only. These two types are handled apart in three ways: extraction on a
// thread, a failure stored in the row instead of failing the run, and a second check of the file
// before writing.
bool is_pdf_or_docx(std::string_view extension) { return extension == "pdf" || extension == "docx"; }

// SQLite keeps the primary code in the low byte of an extended one: a primary key violation is
// 1555, and 1555 & 0xFF is 19, SQLITE_CONSTRAINT.
bool is_constraint_violation(const Error& error) {
  return error.top().kind == ErrorKind::kSqlite && (error.top().code & 0xFF) == SQLITE_CONSTRAINT;
}

// What the last run stored for a path, in the column order of `kSelectExisting`; `prepare_entry`
// compares it with the file to decide whether anything must be written.
struct ExistingRow {
  std::int64_t size;
  std::int64_t mtime;
  std::string root;
  std::optional<std::string> extracted_sha256;
  std::optional<std::string> extraction_error;
};

// State of one run, used from one thread except for `stop_`, `extracted_bytes_` and the members
// under `runs_mutex_`, which extraction threads share. It must stay at one address while threads
// run, because they capture `this`.
class Reconciliation {
 public:
  Reconciliation(IndexHandle& handle, std::string root_text)
      : handle_(handle), connection_(handle.connection), root_text_(std::move(root_text)) {
    // SQLite keeps its write-ahead log and shared memory beside the database. If these lie inside
    // the root, the run would index files that its own writes change, so `prepare_entry` passes
    // over them.
    if (handle.database_path) {
      const std::string database = path_to_text(*handle.database_path);
      database_companions_ = {database, database + "-wal", database + "-shm"};
    }
  }

  Reconciliation(const Reconciliation&) = delete;
  Reconciliation& operator=(const Reconciliation&) = delete;

  // After a failure: stops the extraction workers still running and waits
  // for them, so that none outlives the run.
  ~Reconciliation() {
    // The flag is set before joining, so that the wait is for stopped extractions and not for
    // complete ones. Destroying a joinable `std::thread` would end the process. After a successful
    // run the queue is already empty.
    stop_.store(true);
    for (auto& file : pending_)
      if (file.thread.joinable()) file.thread.join();
  }

  Status walk_scope(const std::filesystem::path& scope, const ExclusionRules& rules) {
    DirectoryWalk walk(scope);
    for (;;) {
      auto next = next_included_entry(walk, rules);
      if (!next) {
        TROVEX_TRY(finish_pending());
        return fail(std::move(next.error()).context("directory traversal failed; reconciliation rolled back"));
      }
      // The queue is drained at the end of each scope, so every listed file is written before
      // `remove_vanished` runs.
      if (!*next) return finish_pending();
      TROVEX_TRY(reconcile_entry(**next));
    }
  }

  Status remove_vanished(const std::filesystem::path& root, const std::filesystem::path& scope) {
    const std::string scope_text = path_to_text(scope);
    // The whole-root case needs its own flag: for the root "/" the prefix would be "//", which
    // matches no normalised path.
    const bool is_root = split_components(root.native()) == split_components(scope.native());
    auto statement = TROVEX_TRY(connection_.cached(kDeleteVanished));
    TROVEX_TRY(statement->bind_all(root_text_, scope_text, scope_text + "/", std::int64_t{is_root ? 1 : 0}));
    TROVEX_TRY(statement->run());
    // Read directly after the DELETE, since the next change on the connection replaces the count.
    // Rows removed by triggers or foreign key actions are not part of it.
    summary_.removed += static_cast<std::uint64_t>(sqlite3_changes64(connection_.raw()));
    return {};
  }

  const ReconciliationSummary& summary() const { return summary_; }

 private:
  Result<std::optional<ExistingRow>> existing_row(const std::string& path_text) {
    auto statement = TROVEX_TRY(connection_.cached(kSelectExisting));
    TROVEX_TRY(statement->bind(1, path_text));
    if (!TROVEX_TRY(statement->step())) return std::optional<ExistingRow>();
    // The braces evaluate from left to right, and the indexes follow the SELECT list. The last two
    // columns may be NULL and become empty optionals.
    ExistingRow row{TROVEX_TRY(sql::column_integer(*statement, 0)), TROVEX_TRY(sql::column_integer(*statement, 1)),
                    TROVEX_TRY(sql::column_string(*statement, 2)),
                    TROVEX_TRY(sql::column_optional_string(*statement, 3)),
                    TROVEX_TRY(sql::column_optional_string(*statement, 4))};
    return std::optional<ExistingRow>(std::move(row));
  }

  // false when the entry must be passed over: a second file whose name is not
  // UTF-8 and renders to the same text as one already seen.
  Result<bool> record_seen(const WalkEntry& entry, const std::string& path_text) {
    auto statement = TROVEX_TRY(connection_.cached(kInsertSeenPath));
    TROVEX_TRY(statement->bind(1, path_text));
    auto status = statement->run();
    if (status) return true;
    // Two names that differ only in invalid bytes can render alike; the first keeps the row. A
    // repeated valid path is an error and fails the run, as it would with overlapping scopes. A
    // constraint failure undoes just its own statement, so the transaction can go on.
    if (is_constraint_violation(status.error()) && !is_valid_utf8(entry.path)) return false;
    return fail(std::move(status.error()));
  }

  // Takes back `record_seen`, so that `remove_vanished` deletes the row of a file that disappeared
  // between listing and reading.
  Status forget_seen(const std::string& path_text) {
    auto statement = TROVEX_TRY(connection_.cached(kForgetSeenPath));
    TROVEX_TRY(statement->bind(1, path_text));
    return statement->run();
  }


  // Every row is written in walk order. A PDF or DOCX that must be extracted
  // goes to a worker of its own while the walk reads on; the files after it
  // wait in `pending_` until it is written, and at most max_extraction_runs()
  // workers run at once.
  Status reconcile_entry(const WalkEntry& entry) {
    auto prepared = prepare_entry(entry);
    if (!prepared) {
      // An earlier file's failure comes first, as it would one at a time.
      TROVEX_TRY(finish_pending());
      return fail(std::move(prepared.error()));
    }
    if (!*prepared) return {};
    PendingFile& file = **prepared;
    // A document whose read failed has no source and nothing to extract; it queues like any other
    // file, with its error.
    if (is_pdf_or_docx(file.extension) && file.source) {
      // Only this thread starts runs, so the free place found by the wait cannot be taken before
      // `start_extraction` uses it.
      TROVEX_TRY(wait_for_a_free_run(file.source->bytes.size()));
      start_extraction(file);
    } else if (pending_.empty()) {
      // With nothing queued ahead, writing at once keeps walk order; any extraction then happens
      // inside `finish` on this thread.
      return finish(file);
    }
    // A document already handed to a run adds 0 here, because its source has moved out; its bytes
    // are counted in `unwritten_bytes_` instead.
    pending_bytes_ += file.held_bytes();
    pending_.push_back(std::move(file));
    // The 513th waiting file forces the oldest to be written, even if that means waiting for its
    // extraction. The loop frees places from the front only, which preserves the order.
    while (pending_.size() > kMaxPendingFiles || (pending_bytes_ > kMaxPendingBytes && !pending_.empty()))
      TROVEX_TRY(finish_front());
    return {};
  }

  // Writes every file still waiting, in walk order.
  Status finish_pending() {
    while (!pending_.empty()) TROVEX_TRY(finish_front());
    return {};
  }

  // Everything `finish` needs to write the file later. `source` is emptied when an extraction
  // starts, which is why `digest` and `running_bytes` are kept beside it.
  struct PendingFile {
    std::filesystem::path path;
    std::string path_text;
    std::string name_text;
    std::string extension;
    RecordedMetadata walked;
    std::int64_t mtime = 0;
    std::optional<Error> read_failure;
    std::optional<DocumentSource> source;
    std::optional<std::string> digest;
    std::future<Result<std::optional<PassageList>>> extraction;
    std::thread thread;  // the extraction's, joined before the file is written
    std::size_t running_bytes = 0;

    std::size_t held_bytes() const { return source ? source->bytes.size() : 0; }
  };

  void start_extraction(PendingFile& file) {
    const std::size_t bytes = file.source->bytes.size();
    // `std::packaged_task` cannot be copied but the callable given to `std::thread` is, so the
    // task sits behind a shared pointer. This also leaves it usable when the thread cannot be
    // created.
    auto task = std::make_shared<std::packaged_task<Result<std::optional<PassageList>>()>>(
        [this, path = file.path, source = std::move(*file.source)]() mutable {
          auto extracted = extract_source_passages(path, std::move(source), handle_.extraction_worker, &stop_);
          // Added before the future becomes ready. `finish` subtracts the same amount after
          // `get()`, so the unsigned total cannot fall below zero.
          extracted_bytes_ += text_bytes(extracted);
          return extracted;
        });
    // A moved-from optional still holds a value, so it is cleared to make `held_bytes` return 0.
    file.source.reset();
    file.extraction = task->get_future();
    {
      // Counted before the thread exists; otherwise a quick run could decrement first and wrap the
      // unsigned count.
      std::lock_guard lock(runs_mutex_);
      ++active_runs_;
    }
    auto run = [this, task] {
      (*task)();
      std::lock_guard lock(runs_mutex_);
      --active_runs_;
      run_ended_.notify_all();
    };
    try {
      file.thread = std::thread(run);
    } catch (const std::system_error&) {
      // `file.thread` stays unjoinable in this case, which `finish` and the destructor check
      // before joining.
      run();  // no thread to spare: extracted here and now
    }
    file.running_bytes = bytes;
    ++unwritten_;
    unwritten_bytes_ += bytes;
  }

  // Text bytes of an extraction outcome, held until its file is written.
  static std::size_t text_bytes(const Result<std::optional<PassageList>>& extracted) {
    // A failed extraction or one without a passage list counts as 0. The task and `finish` both
    // measure the same outcome, so the addition and the subtraction cancel out.
    std::size_t bytes = 0;
    if (extracted && *extracted)
      for (const auto& passage : **extracted) bytes += passage.text.size();
    return bytes;
  }

  // Until fewer runs are going than may go at once, writing the oldest
  // files whose extraction has ended meanwhile; a slow document does not
  // hold back the runs after it. The documents held until they are written,
  // their bytes and the text extracted from them, stay within their budget.
  Status wait_for_a_free_run(std::size_t bytes) {
    for (;;) {
      while (!pending_.empty() && front_is_ready()) TROVEX_TRY(finish_front());
      // With 50 MiB of documents held, 20 MiB of text extracted and 30 MiB to come, the sum of 100
      // MiB exceeds 96, so the oldest file is written first. When no document is held the test is
      // skipped, and a single 120 MiB one still gets through.
      if (unwritten_ > 0 && unwritten_bytes_ + extracted_bytes_.load() + bytes > kMaxRunningDocumentBytes) {
        TROVEX_TRY(finish_front());
        continue;
      }
      std::unique_lock lock(runs_mutex_);
      if (active_runs_ < max_extraction_runs()) return {};
      // The lock is held from the test to the wait, so a run ending in between cannot go
      // unnoticed. No predicate is needed: after any wake-up the outer loop writes what is ready
      // and tests everything again.
      run_ended_.wait(lock);
    }
  }

  // Needs a non-empty queue. A file without an extraction is ready at once; for the others the
  // zero timeout polls without blocking.
  bool front_is_ready() const {
    const PendingFile& front = pending_.front();
    return !front.extraction.valid() ||
           front.extraction.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
  }

  Status finish_front() {
    PendingFile file = std::move(pending_.front());
    pending_.pop_front();
    // Subtracted before `finish` moves the source out, so the amount equals the one added when the
    // file was queued.
    pending_bytes_ -= file.held_bytes();
    return finish(file);
  }

  Result<std::optional<PendingFile>> forget_entry(const std::string& path_text) {
    TROVEX_TRY(forget_seen(path_text));
    return std::optional<PendingFile>();
  }

  // Up to the change test: the row, the read and the check that the file did
  // not change while it was read. No file when it is passed over or unchanged.
  Result<std::optional<PendingFile>> prepare_entry(const WalkEntry& entry) {
    // Only regular files get rows: a FIFO would block the read and a device
    // would be read to its budget.
    if (entry.type != EntryType::kRegular) return std::optional<PendingFile>();
    const std::string path_text = lossy_utf8(entry.path);
    for (const auto& companion : database_companions_)
      if (path_text == companion) return std::optional<PendingFile>();
    const std::string name_text = lossy_utf8(entry.name());
    // Recorded before the read, so that an unchanged file, or a document that cannot be read,
    // keeps its row when vanished ones are deleted.
    if (!TROVEX_TRY(record_seen(entry, path_text))) return std::optional<PendingFile>();

    if (entry.stat_errno != 0)
      return fail(Error::io(entry.stat_errno).context(fmt::format("IO error for operation on {}", path_text)));
    const RecordedMetadata walked = metadata_of(entry.st);
    if (walked.size < 0) return fail("file exceeds supported size");
    std::int64_t mtime = 0;
    switch (mtime_nanoseconds(walked, mtime)) {
      case TimeConversion::kOk: break;
      case TimeConversion::kBeforeEpoch: return fail("file timestamp predates Unix epoch");
      case TimeConversion::kOutOfRange: return fail("file timestamp exceeds supported range");
    }
    const std::filesystem::path path(entry.path);
    const std::string extension = document_extension(path);
    const auto row = TROVEX_TRY(existing_row(path_text));

    std::optional<Error> read_failure;
    std::optional<DocumentSource> source;
    std::optional<std::string> digest;
    // The file is read even when size and time match the row, so an edit that preserves both is
    // still found by its hash.
    if (auto read = read_document_source(path); !read) {
      if (is_vanished(read.error())) return forget_entry(path_text);
      if (read.error().is_io())
        return fail(std::move(read.error()).context(fmt::format("read {}; reconciliation rolled back", path_text)));
      // Errors other than I/O are kept for `finish`, which stores them for a PDF or DOCX and fails
      // the run for other types.
      read_failure = std::move(read.error());
    } else {
      Result<RecordedMetadata> current = stat_following_links(path);
      if (!current && is_vanished(current.error())) return forget_entry(path_text);
      if (!current) return fail(std::move(current.error()));
      // Metadata taken after the read must equal what the walk saw. Otherwise the bytes might mix
      // two states of the file, or be stored under an outdated size and time.
      if (*current != walked)
        return failf("Source changed during extraction read; retry indexing: {}; reconciliation rolled back",
                     path_text);
      source = std::move(*read);
      if (source) digest = source->sha256;
    }
    ++summary_.discovered;

    // A row with a stored extraction error never counts as unchanged, so a failed document is
    // tried again on each run. Two empty optionals compare equal, so a file without a digest
    // matches a row whose hash is NULL.
    if (row && row->size == walked.size && row->mtime == mtime && row->root == root_text_ && !read_failure &&
        row->extracted_sha256 == digest && !row->extraction_error) {
      ++summary_.unchanged;
      return std::optional<PendingFile>();
    }

    PendingFile file;
    file.path = path;
    file.path_text = path_text;
    file.name_text = name_text;
    file.extension = extension;
    file.walked = walked;
    file.mtime = mtime;
    file.read_failure = std::move(read_failure);
    file.source = std::move(source);
    file.digest = std::move(digest);
    return std::optional<PendingFile>(std::move(file));
  }

  // From the extraction outcome to the written rows.
  Status finish(PendingFile& file) {
    const std::filesystem::path& path = file.path;
    const std::string& path_text = file.path_text;
    const std::string& name_text = file.name_text;
    const std::string& extension = file.extension;
    const RecordedMetadata& walked = file.walked;
    const std::int64_t mtime = file.mtime;
    const std::optional<std::string>& digest = file.digest;
    std::optional<PassageList> passages;
    std::optional<Error> extraction_failure = std::move(file.read_failure);
    std::optional<Result<std::optional<PassageList>>> outcome;
    if (file.extraction.valid()) {
      // `get()` blocks until the extraction has ended, and the thread is joined before any return
      // below, so an error cannot leave it joinable.
      outcome = file.extraction.get();
      if (file.thread.joinable()) file.thread.join();
      // Measured before the passages are moved out of the outcome further down; later the count
      // would be wrong.
      extracted_bytes_ -= text_bytes(*outcome);
      --unwritten_;
      unwritten_bytes_ -= file.running_bytes;
    } else if (file.source) {
      outcome = extract_source_passages(path, std::move(*file.source), handle_.extraction_worker);
    }
    if (outcome) {
      auto& extracted = *outcome;
      if (extracted)
        passages = std::move(*extracted);
      else
        extraction_failure = std::move(extracted.error());
    }
    std::optional<std::string> extraction_error;
    if (extraction_failure) {
      if (!is_pdf_or_docx(extension))
        return fail(std::move(*extraction_failure)
                        .context(fmt::format("read {}; reconciliation rolled back", path_text)));
      extraction_error = truncate_chars(extraction_failure->to_string(), kMaxStoredErrorChars);
      ++summary_.extraction_failures;
    }
    // Extraction may end long after the read, so the file is checked again before its row is
    // written; an error here fails the run.
    if (is_pdf_or_docx(extension) && digest) TROVEX_TRY(verify_document_unchanged(path, *digest, walked));
    // The row is still written, with empty content. An unreadable PDF therefore adds one each to
    // `extraction_failures`, `skipped` and `indexed`.
    if (!passages) {
      ++summary_.skipped;
      passages.emplace();
    }

    // One extra byte per passage covers the joining newlines: texts of 3 and 4 bytes reserve 9,
    // and the content takes 8.
    std::size_t content_size = 0;
    for (const auto& passage : *passages) content_size += passage.text.size() + 1;
    std::string content;
    content.reserve(content_size);
    for (std::size_t i = 0; i < passages->size(); ++i) {
      if (i != 0) content += '\n';
      content += (*passages)[i].text;
    }

    {
      auto upsert = TROVEX_TRY(connection_.cached(kUpsertFile));
      TROVEX_TRY(upsert->bind_all(path_text, root_text_, name_text, content, walked.size, mtime, extension,
                                  extraction_error, digest, std::int64_t{0}));
      TROVEX_TRY(upsert->run());
    }
    {
      // Old passages go first, as the new list may be shorter or empty and leftovers would still
      // point to this file.
      auto remove = TROVEX_TRY(connection_.cached(kDeletePassages));
      TROVEX_TRY(remove->bind(1, path_text));
      TROVEX_TRY(remove->run());
    }
    if (!passages->empty()) {
      auto insert = TROVEX_TRY(connection_.cached(kInsertPassage));
      for (const auto& passage : *passages) {
        // SQLite refuses new bindings on a statement that has been stepped and not reset.
        insert->reset();
        TROVEX_TRY(insert->bind_all(passage.text, path_text, passage.source.kind,
                                    static_cast<std::int64_t>(passage.source.number)));
        TROVEX_TRY(insert->run());
      }
    }
    ++summary_.indexed;
    return {};
  }

  IndexHandle& handle_;
  sql::Connection& connection_;
  // Files in walk order: added at the back, written from the front.
  std::deque<PendingFile> pending_;
  std::size_t pending_bytes_ = 0;
  // Documents started and not yet written, and their bytes.
  std::size_t unwritten_ = 0;
  std::size_t unwritten_bytes_ = 0;
  // Text extracted from them, added by each run as it ends.
  std::atomic<std::size_t> extracted_bytes_ = 0;
  // Runs going now; a run's thread counts itself out when it ends.
  std::mutex runs_mutex_;
  std::condition_variable run_ended_;
  std::size_t active_runs_ = 0;
  // Passed by address to the threaded extractions and set by the destructor.
  std::atomic<bool> stop_{false};
  std::string root_text_;
  std::vector<std::string> database_companions_;
  ReconciliationSummary summary_;
};

Result<ReconciliationSummary> run_in_transaction(IndexHandle& handle, const std::filesystem::path& root,
                                                 const std::string& root_text,
                                                 const std::vector<std::filesystem::path>& scopes,
                                                 const ExclusionRules& rules) {
  sql::Connection& connection = handle.connection;
  TROVEX_TRY(connection.execute("CREATE TEMP TABLE IF NOT EXISTS seen_paths(path TEXT PRIMARY KEY);"));
  // The temporary table belongs to the connection and can outlast a run, so it is emptied before
  // use.
  TROVEX_TRY(connection.execute("DELETE FROM seen_paths;"));
  Reconciliation run(handle, root_text);
  const Components root_components = split_components(root.native());

  for (const auto& scope : scopes) {
    struct stat st {};
    if (::lstat(scope.c_str(), &st) != 0) {
      // A scope that is gone is no error: nothing in it is marked as seen, so `remove_vanished`
      // below deletes its rows.
      if (errno == ENOENT) continue;
      return fail(Error::io(errno).context("Inspect reconciliation scope"));
    }
    if (S_ISLNK(st.st_mode)) return fail("Reconciliation scope became a symlink");
    const Components scope_components = split_components(scope.native());
    // The length test must precede `std::equal`, which reads as many scope names as the root has.
    if (root_components.absolute != scope_components.absolute ||
        root_components.names.size() > scope_components.names.size() ||
        !std::equal(root_components.names.begin(), root_components.names.end(), scope_components.names.begin()))
      return fail("prefix not found");
    // The names below the root: for root "/r" and scope "/r/a/b" these are "a" and "b".
    auto relative_begin = scope_components.names.begin() + static_cast<std::ptrdiff_t>(root_components.names.size());
    auto relative_end = scope_components.names.end();
    if (S_ISREG(st.st_mode) && relative_begin != relative_end) --relative_end;  // the file's folder
    // `next_included_entry` applies excluded names only below the scope, so the folders from the
    // root down to the scope itself are tested here. A scope inside "node_modules" is then not
    // walked, and the rows under it are removed as unseen.
    bool excluded = false;
    for (auto it = relative_begin; it != relative_end && !excluded; ++it) {
      const std::string component = lossy_utf8(*it);
      for (const auto& name : rules.excluded_names)
        if (ascii_iequals(component, name)) excluded = true;
    }
    for (const auto& prefix : rules.excluded_paths)
      if (starts_with_components(scope.native(), prefix.native())) excluded = true;
    if (excluded) continue;
    TROVEX_TRY(run.walk_scope(scope, rules));
  }

  // Done before any deletion: if the root disappeared during the run, for example by an unmount,
  // its files would look vanished and their rows would be deleted.
  struct stat st {};
  if (::lstat(root.c_str(), &st) != 0) return fail(Error::io(errno).context("Recheck index root availability"));
  if (!S_ISDIR(st.st_mode) || S_ISLNK(st.st_mode)) return fail("Index root became unavailable");
  for (const auto& scope : scopes) TROVEX_TRY(run.remove_vanished(root, scope));
  TROVEX_TRY(connection.execute("DELETE FROM seen_paths"));
  return run.summary();
}

}  // namespace

ExclusionRules default_exclusion_rules() { return ExclusionRules{{".git", "node_modules", "target"}, {}}; }

std::filesystem::path render_path_components(const std::filesystem::path& path) {
  const Components components = split_components(path.native());
  std::string out = components.absolute ? "/" : "";
  for (const auto name : components.names) {
    // The test of the last character avoids a second "/" after the root: "/a//b/" becomes "/a/b",
    // and "/" stays "/".
    if (!out.empty() && out.back() != '/') out += '/';
    out += name;
  }
  return out;
}

Status check_normalized_absolute_path(const std::filesystem::path& path) {
  const Components components = split_components(path.native());
  bool normal = components.absolute;
  for (const auto name : components.names)
    if (name == "." || name == "..") normal = false;
  // The comparison catches doubled and trailing separators: "/a/b/" renders as "/a/b" and is
  // refused.
  if (!normal || render_path_components(path).native() != path.native())
    return fail("Path must be absolute and component-normalized");
  return {};
}

Result<std::optional<WalkEntry>> next_included_entry(DirectoryWalk& walk, const ExclusionRules& rules) {
  for (;;) {
    auto next = TROVEX_TRY(walk.next());
    if (!next) return next;
    const WalkEntry& entry = *next;
    bool refused = false;
    for (const auto& prefix : rules.excluded_paths)
      if (starts_with_components(entry.path, prefix.native())) refused = true;
    // Names are tested on directories only, so a regular file called "target" is kept. Depth 0 is
    // the scope itself, which `run_in_transaction` has already checked.
    if (!refused && entry.type == EntryType::kDirectory && entry.depth >= 1 && !rules.excluded_names.empty()) {
      const std::string name = lossy_utf8(entry.name());
      for (const auto& excluded : rules.excluded_names)
        if (ascii_iequals(name, excluded)) refused = true;
    }
    if (!refused) return next;
    if (entry.type == EntryType::kDirectory) walk.skip_current_dir();
  }
}

Status commit_index_transaction(sql::Connection& connection) {
  auto status = connection.execute("COMMIT");
  // A COMMIT that fails with SQLITE_BUSY leaves the transaction open, and the next BEGIN on this
  // connection would then fail.
  if (connection.in_transaction()) connection.rollback_if_open();
  return status;
}

Result<ReconciliationSummary> reconcile_index(IndexHandle& handle, const std::filesystem::path& root,
                                              const std::vector<std::filesystem::path>& scopes,
                                              const ExclusionRules& rules) {
  // Checked before BEGIN, so a refused path leaves no transaction to undo.
  for (const auto& path : rules.excluded_paths) TROVEX_TRY(check_normalized_absolute_path(path));
  const std::string root_text = path_to_text(root);
  TROVEX_TRY(handle.connection.execute("BEGIN DEFERRED"));
  auto summary = run_in_transaction(handle, root, root_text, scopes, rules);
  if (!summary) {
    handle.connection.rollback_if_open();
    return summary;
  }
  TROVEX_TRY(commit_index_transaction(handle.connection));
  // Cleared only once the new rows are committed; after a rollback the data is as before and the
  // cache is left alone.
  handle.name_frequency_cache.clear();
  return summary;
}

}  // namespace trovex
