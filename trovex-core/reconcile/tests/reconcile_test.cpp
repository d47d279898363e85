#include "trovex-core/reconcile/reconcile.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/sha256.h"
#include "base/text.h"
#include "trovex-core/reconcile/document_source.h"
#include "trovex-core/reconcile/directory_walk.h"
#include "trovex-core/protocol/byte_stream.h"
#include "trovex-core/protocol/frames.h"
#include "trovex-core/protocol/limits.h"
#include "trovex-core/reconcile/tests/test_tree.h"
#include "trovex-extract-worker/tests/fixtures.h"

namespace trovex {
namespace {

// The worker chosen from outside (sanitized builds name an unsanitized one),
// read before the fixture points the variable at no program.
const char* const kOuterWorker = std::getenv("TROVEX_EXTRACT_WORKER");

using ::testing::HasSubstr;
using ::testing::StartsWith;
using testing::TempTree;

struct Row {
  std::string content;
  std::optional<std::string> extraction_error;
  std::optional<std::string> extracted_sha256;
  std::int64_t passages = 0;
  std::int64_t change_revision = 0;
};

class ReconcileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // No worker program: every PDF and DOCX fails extraction.
    ::setenv("TROVEX_EXTRACT_WORKER", "/nonexistent/trovex-extract-worker", 1);
    open_index(db_dir_.path("index.db"));
  }

  void open_index(const std::filesystem::path& path) {
    auto handle = open_search_database(path);
    ASSERT_TRUE(handle.has_value()) << handle.error().to_string();
    index_.emplace(std::move(*handle));
  }

  Result<ReconciliationSummary> run(const ExclusionRules& rules = default_exclusion_rules()) {
    return reconcile_index(*index_, tree_.root(), {tree_.root()}, rules);
  }

  ReconciliationSummary run_ok(const ExclusionRules& rules = default_exclusion_rules()) {
    auto summary = run(rules);
    EXPECT_TRUE(summary.has_value()) << summary.error().to_string();
    return summary.value_or(ReconciliationSummary{});
  }

  std::int64_t query_int(const std::string& sql) {
    auto statement = index_->connection.prepare(sql);
    EXPECT_TRUE(statement.has_value());
    EXPECT_TRUE(statement->step().value_or(false));
    return statement->column_int64(0);
  }

  std::optional<Row> row(std::string_view relative) {
    auto statement = index_->connection.prepare(
        "SELECT content,extraction_error,extracted_sha256,change_revision,"
        "(SELECT count(*) FROM passages WHERE file_path=files.path) FROM files WHERE path=?1");
    EXPECT_TRUE(statement.has_value());
    EXPECT_TRUE(statement->bind(1, path_to_text(tree_.path(relative))).has_value());
    if (!statement->step().value_or(false)) return std::nullopt;
    return Row{std::string(statement->column_text(0)), statement->column_optional_text(1),
               statement->column_optional_text(2), statement->column_int64(4), statement->column_int64(3)};
  }

  // A snapshot of everything the lexical tables hold, to prove a failed run
  // changed nothing.
  std::string snapshot() {
    std::string out;
    auto files = index_->connection.prepare(
        "SELECT path||'|'||content||'|'||size||'|'||mtime||'|'||ifnull(extracted_sha256,'') FROM files ORDER BY path");
    while (files->step().value_or(false)) out += std::string(files->column_text(0)) + "\n";
    auto passages = index_->connection.prepare(
        "SELECT file_path||'|'||number||'|'||text FROM passages ORDER BY file_path,number");
    while (passages->step().value_or(false)) out += std::string(passages->column_text(0)) + "\n";
    return out;
  }

  TempTree tree_;
  TempTree db_dir_;
  std::optional<IndexHandle> index_;
};

ReconciliationSummary counts(std::uint64_t discovered, std::uint64_t indexed, std::uint64_t removed,
                             std::uint64_t skipped, std::uint64_t unchanged, std::uint64_t failures = 0) {
  return ReconciliationSummary{discovered, indexed, removed, skipped, unchanged, failures};
}

TEST_F(ReconcileTest, CountersOverASequenceOfRuns) {
  tree_.write("a.txt", "alpha\nbeta\n");
  tree_.write("src/main.c", "int main(void) { return 0; }\n");
  tree_.write("image.png", "\x89PNG");
  tree_.write("sub/deep.md", "deep words\n");
  tree_.write("Build/out.txt", "built\n");
  tree_.write(".git/config", "ignored\n");

  ExclusionRules with_build = default_exclusion_rules();
  with_build.excluded_names.push_back("bUILD");
  const struct {
    const char* step;
    std::function<void()> change;
    const ExclusionRules* rules;
    ReconciliationSummary expected;
  } steps[] = {
      {"first run", [] {}, nullptr, counts(5, 5, 0, 1, 0)},
      {"nothing changed", [] {}, nullptr, counts(5, 0, 0, 0, 5)},
      {"touched, same bytes", [&] { testing::set_mtime(tree_.path("a.txt"), 1'600'000'000, 7); }, nullptr,
       counts(5, 1, 0, 0, 4)},
      {"deleted", [&] { std::filesystem::remove(tree_.path("sub/deep.md")); }, nullptr, counts(4, 0, 1, 0, 4)},
      {"excluded name in another case", [] {}, &with_build, counts(3, 0, 1, 0, 3)},
      {"file comes back", [&] { tree_.write("sub/deep.md", "deep words\n"); }, &with_build, counts(4, 1, 0, 0, 3)},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.step);
    step.change();
    EXPECT_EQ(run_ok(step.rules ? *step.rules : default_exclusion_rules()), step.expected);
  }
  EXPECT_FALSE(row("Build/out.txt"));
  EXPECT_FALSE(row(".git/config"));
  // The full-text tables follow the rows.
  EXPECT_EQ(query_int("SELECT count(*) FROM search WHERE search MATCH 'built'"), 0);
  EXPECT_EQ(query_int("SELECT count(*) FROM passage_search WHERE passage_search MATCH 'deep'"), 1);
  EXPECT_EQ(query_int("SELECT count(*) FROM files"), 4);
}

TEST_F(ReconcileTest, RowContentsPerClass) {
  tree_.write("notes.txt", testing::lines(65));
  tree_.write("image.png", "\x89PNG");
  tree_.write("big.txt", std::string(kTextByteBudget + 1, 'x'));
  tree_.write("nul.txt", std::string("a\0b", 3));
  tree_.write("empty.txt", "");
  tree_.write("broken.pdf", "%PDF-1.7 not really");
  tree_.write("script.sh", testing::lines(129, "\r\n"));

  EXPECT_EQ(run_ok(), counts(7, 7, 0, 4, 0, 1));
  const struct {
    const char* name;
    std::string content;
    bool has_error;
    bool has_digest;
    std::int64_t passages;
  } expected[] = {
      {"notes.txt", testing::lines(64) + "\n" + testing::lines(65).substr(testing::lines(64).size()), false, true, 2},
      {"image.png", "", false, false, 0},
      {"big.txt", "", false, false, 0},
      {"nul.txt", "", false, true, 0},
      {"empty.txt", "", false, true, 0},
      {"broken.pdf", "", true, true, 0},
  };
  for (const auto& e : expected) {
    SCOPED_TRACE(e.name);
    auto r = row(e.name);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->content, e.content);
    EXPECT_EQ(r->extraction_error.has_value(), e.has_error);
    EXPECT_EQ(r->extracted_sha256.has_value(), e.has_digest);
    EXPECT_EQ(r->passages, e.passages);
  }
  EXPECT_EQ(row("nul.txt")->extracted_sha256, sha256_hex(std::string("a\0b", 3)));
  EXPECT_THAT(*row("broken.pdf")->extraction_error, StartsWith("Document extraction failed: "));
  // Code windows keep CR LF.
  auto script = row("script.sh");
  ASSERT_TRUE(script.has_value());
  EXPECT_EQ(script->passages, 2);
  EXPECT_THAT(script->content, StartsWith("line 1\r\nline 2\r\n"));

  // The failed document is tried again on every run; everything else is
  // unchanged.
  EXPECT_EQ(run_ok(), counts(7, 1, 0, 1, 6, 1));
  EXPECT_EQ(run_ok(), counts(7, 1, 0, 1, 6, 1));
}

TEST_F(ReconcileTest, DocumentChangedDuringAFailedExtractionFailsTheRun) {
  tree_.write("a.txt", "alpha\n");
  run_ok();
  const std::string before = snapshot();
  // A worker that fails the document after appending to it: the failure is
  // not recorded, because the file is no longer the one that was read.
  const auto report = tree_.write("report.pdf", "%PDF-1.4 original");
  const auto worker = db_dir_.write("worker.sh", "#!/bin/sh\ncat >/dev/null\nprintf more >> '" + report.string() +
                                                     "'\nexit 1\n");
  std::filesystem::permissions(worker, std::filesystem::perms::owner_all);
  index_->extraction_worker.executable = worker;
  auto summary = run();
  ASSERT_FALSE(summary.has_value());
  EXPECT_EQ(summary.error().to_string(),
            "Document changed during extraction; retry indexing; reconciliation rolled back");
  EXPECT_EQ(snapshot(), before);
}

// Names in `folder` in the order the file system lists them.
std::vector<std::string> listing_order(const std::filesystem::path& folder) {
  std::vector<std::string> names;
  DIR* dir = ::opendir(folder.c_str());
  while (const dirent* entry = ::readdir(dir))
    if (entry->d_name[0] != '.') names.emplace_back(entry->d_name);
  ::closedir(dir);
  return names;
}

TEST_F(ReconcileTest, FilesRemovedWhileTheWalkRunsAreTreatedAsVanished) {
  // Documents, then temporary files, in the folder's listing order; the
  // worker for the documents removes the temporary files. Documents are
  // extracted several at once while the walk reads on, so the walk reaches
  // the temporary files only once a worker has ended: when one more
  // document is listed before them than runs may go at once.
  const std::size_t runs = std::clamp<std::size_t>(std::thread::hardware_concurrency(), 1, 6);
  for (int i = 0; i < 24; ++i) {
    tree_.write(fmt::format("live/doc{}.pdf", i), "%PDF-1.4");
    tree_.write(fmt::format("live/tmp{}.txt", i), "temp\n");
  }
  // Removing entries keeps the listing order of the others.
  std::size_t documents = 0, temporaries = 0;
  for (const std::string& name : listing_order(tree_.path("live"))) {
    const bool document = name.ends_with(".pdf");
    const bool kept = document ? documents <= runs : documents > runs;
    if (!kept)
      std::filesystem::remove(tree_.path("live/" + name));
    else
      ++(document ? documents : temporaries);
  }
  ASSERT_EQ(documents, runs + 1);
  ASSERT_GT(temporaries, 0u) << "too few temporary files listed after the documents";
  EXPECT_EQ(run_ok(), counts(documents + temporaries, documents + temporaries, 0, documents, 0, documents));

  const auto worker = db_dir_.write("worker.sh", "#!/bin/sh\ncat >/dev/null\nrm -f '" + tree_.path("live").string() +
                                                     "'/tmp*.txt\nexit 1\n");
  std::filesystem::permissions(worker, std::filesystem::perms::owner_all);
  index_->extraction_worker.executable = worker;

  // The failed documents are tried again; the temporary files are gone when
  // the walk reaches them, and their rows go as vanished files' do.
  EXPECT_EQ(run_ok(), counts(documents, documents, temporaries, documents, 0, documents));
  for (const std::string& name : listing_order(tree_.path("live"))) EXPECT_TRUE(name.ends_with(".pdf")) << name;
  EXPECT_EQ(query_int("SELECT count(*) FROM files WHERE path LIKE '%.txt'"), 0);
  EXPECT_EQ(run_ok(), counts(documents, documents, 0, documents, 0, documents));
}

TEST_F(ReconcileTest, FilesAndFoldersComingAndGoingNeverFailARun) {
  // A live folder where another program keeps creating and removing
  // temporary files and folders: whenever the walk or the read comes too
  // late for one, that one is left out, and every run completes. Files are
  // created under new names only, so no path changes content under a read.
  tree_.write("stable.txt", "stable\n");
  std::atomic<bool> stop = false;
  std::thread churn([&] {
    std::error_code ignored;
    const auto live = tree_.path("live");
    for (std::uint64_t i = 0; !stop; ++i) {
      const auto folder = live / fmt::format("d{}", i % 4);
      std::filesystem::create_directories(folder, ignored);
      const auto staged = db_dir_.write(fmt::format("staged{}", i), "temp\n");
      std::filesystem::rename(staged, folder / fmt::format("f{}.txt", i), ignored);
      if (i >= 8) std::filesystem::remove(live / fmt::format("d{}", (i - 8) % 4) / fmt::format("f{}.txt", i - 8), ignored);
      if (i % 16 == 15) std::filesystem::remove_all(live / fmt::format("d{}", (i / 16) % 4), ignored);
    }
  });
  for (int run_number = 0; run_number < 40; ++run_number) {
    auto summary = run();
    EXPECT_TRUE(summary.has_value()) << summary.error().to_string();
  }
  stop = true;
  churn.join();
}

TEST_F(ReconcileTest, DatabaseInsideTheRootIsNeverIndexed) {
  open_index(tree_.path("index.db"));
  tree_.write("a.txt", "alpha\n");
  EXPECT_EQ(run_ok(), counts(1, 1, 0, 0, 0));
  // Write-ahead logging keeps both companions while the connection is open.
  ASSERT_TRUE(std::filesystem::exists(tree_.path("index.db-wal")));
  ASSERT_TRUE(std::filesystem::exists(tree_.path("index.db-shm")));
  EXPECT_EQ(run_ok(), counts(1, 0, 0, 0, 1));
  EXPECT_EQ(query_int("SELECT count(*) FROM files"), 1);
}

TEST_F(ReconcileTest, OnlyRegularFilesGetRows) {
  tree_.write("a.txt", "alpha\n");
  ASSERT_EQ(::mkfifo(tree_.path("pipe.txt").c_str(), 0600), 0);
  const int sock = ::socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(sock, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string socket_path = tree_.path("sock.txt").string();
  ASSERT_LT(socket_path.size(), sizeof address.sun_path);
  std::copy(socket_path.begin(), socket_path.end(), address.sun_path);
  ASSERT_EQ(::bind(sock, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  // Links are neither indexed nor followed.
  TempTree outside;
  outside.write("secret.txt", "outside\n");
  std::filesystem::create_directory_symlink(outside.root(), tree_.path("linked"));
  std::filesystem::create_symlink(tree_.path("a.txt"), tree_.path("alias.txt"));

  EXPECT_EQ(run_ok(), counts(1, 1, 0, 0, 0));
  ::close(sock);
  EXPECT_EQ(query_int("SELECT count(*) FROM files"), 1);
}

TEST_F(ReconcileTest, ScopeItselfIsNeverExcludedByName) {
  tree_.write("target/a.txt", "alpha\n");
  tree_.write("target/target/b.txt", "beta\n");
  auto summary = reconcile_index(*index_, tree_.path("target"), {tree_.path("target")}, default_exclusion_rules());
  ASSERT_TRUE(summary.has_value()) << summary.error().to_string();
  EXPECT_EQ(*summary, counts(1, 1, 0, 0, 0));
}

TEST_F(ReconcileTest, PreEpochFileFailsTheWholeRun) {
  tree_.write("a.txt", "alpha\n");
  run_ok();
  const std::string before = snapshot();
  tree_.write("a.txt", "changed\n");
  testing::set_mtime(tree_.write("old.txt", "old\n"), -100);
  auto summary = run();
  ASSERT_FALSE(summary.has_value());
  EXPECT_EQ(summary.error().message(), "file timestamp predates Unix epoch");
  EXPECT_EQ(snapshot(), before);
  EXPECT_FALSE(index_->connection.in_transaction());
}

// Creates folders below `base` until the folder path is about `length` bytes
// long, returning a descriptor of the deepest one; a path that long cannot be
// opened by name, only relative to a descriptor.
int make_long_chain(const std::filesystem::path& base, std::size_t length, std::string& path) {
  const std::string component(200, 'd');
  int fd = ::open(base.c_str(), O_RDONLY | O_DIRECTORY);
  path = base.string();
  while (path.size() + component.size() + 1 < length) {
    EXPECT_EQ(::mkdirat(fd, component.c_str(), 0700), 0);
    const int child = ::openat(fd, component.c_str(), O_RDONLY | O_DIRECTORY);
    ::close(fd);
    fd = child;
    path += "/" + component;
  }
  return fd;
}

// Removes a tree whose paths may exceed PATH_MAX.
void remove_tree_at(int parent, const char* name) {
  const int fd = ::openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
  if (fd >= 0) {
    DIR* dir = ::fdopendir(fd);
    std::vector<std::string> children;
    while (const dirent* entry = ::readdir(dir))
      if (std::string_view(entry->d_name) != "." && std::string_view(entry->d_name) != "..")
        children.emplace_back(entry->d_name);
    for (const auto& child : children) {
      if (::unlinkat(fd, child.c_str(), 0) != 0) remove_tree_at(fd, child.c_str());
    }
    ::closedir(dir);
  }
  ::unlinkat(parent, name, AT_REMOVEDIR);
}

TEST_F(ReconcileTest, ReadAndWalkFailuresRollBack) {
  tree_.write("a.txt", "alpha\n");
  run_ok();
  const std::string before = snapshot();
  tree_.write("a.txt", "changed\n");

  // A file that cannot be opened for reading: a write lease held elsewhere
  // makes a non-blocking open fail with EAGAIN. Breaking the lease signals its
  // holder, this process, with SIGIO.
  {
    const auto locked = tree_.write("locked.txt", "x\n");
    const auto previous = ::signal(SIGIO, SIG_IGN);
    const int holder = ::open(locked.c_str(), O_RDWR);
    ASSERT_GE(holder, 0);
    if (::fcntl(holder, F_SETLEASE, F_WRLCK) == 0) {
      auto read_failure = run();
      ASSERT_FALSE(read_failure.has_value());
      EXPECT_EQ(read_failure.error().message(), "read " + locked.string() + "; reconciliation rolled back");
      EXPECT_EQ(read_failure.error().io_code(), EAGAIN);
      EXPECT_EQ(snapshot(), before);
    } else {
      ADD_FAILURE() << "no file leases on this file system: " << std::strerror(errno);
    }
    ::close(holder);
    ::signal(SIGIO, previous);
    std::filesystem::remove(locked);
  }

  // A file whose full path exceeds PATH_MAX: the walk lists it, but its own
  // metadata cannot be read by that path.
  std::filesystem::create_directory(tree_.path("long"));
  std::string folder;
  const int deep = make_long_chain(tree_.path("long"), 3'900, folder);
  const std::string name = std::string(250, 'f') + ".txt";
  const int file = ::openat(deep, name.c_str(), O_WRONLY | O_CREAT, 0600);
  ASSERT_GE(file, 0);
  ASSERT_EQ(::write(file, "x\n", 2), 2);
  ::close(file);
  auto metadata_failure = run();
  ASSERT_FALSE(metadata_failure.has_value());
  EXPECT_EQ(metadata_failure.error().message(), "IO error for operation on " + folder + "/" + name);
  EXPECT_EQ(metadata_failure.error().io_code(), ENAMETOOLONG);
  EXPECT_EQ(snapshot(), before);

  // A folder that cannot be listed by its path.
  ASSERT_EQ(::unlinkat(deep, name.c_str(), 0), 0);
  ASSERT_EQ(::mkdirat(deep, std::string(250, 'e').c_str(), 0700), 0);
  ::close(deep);
  auto walk_failure = run();
  ASSERT_FALSE(walk_failure.has_value());
  EXPECT_EQ(walk_failure.error().message(), "directory traversal failed; reconciliation rolled back");
  EXPECT_EQ(walk_failure.error().io_code(), ENAMETOOLONG);
  EXPECT_EQ(snapshot(), before);

  const int root = ::open(tree_.root().c_str(), O_RDONLY | O_DIRECTORY);
  remove_tree_at(root, "long");
  ::close(root);
  EXPECT_EQ(run_ok(), counts(1, 1, 0, 0, 0));
}

TEST_F(ReconcileTest, NamesThatAreNotUtf8) {
  // Both names render as U+FFFD.txt: the first one seen gets the row, the
  // second is passed over instead of failing every run.
  tree_.write("\xff.txt", "first\n");
  tree_.write("\xfe.txt", "second\n");
  EXPECT_EQ(run_ok(), counts(1, 1, 0, 0, 0));
  EXPECT_EQ(run_ok(), counts(1, 0, 0, 0, 1));
  auto r = row("\xef\xbf\xbd.txt");
  ASSERT_TRUE(r.has_value());

  // A genuine overlap of scopes still fails on the seen-paths key.
  tree_.write("sub/x.txt", "x\n");
  auto overlap = reconcile_index(*index_, tree_.root(), {tree_.root(), tree_.path("sub")}, default_exclusion_rules());
  ASSERT_FALSE(overlap.has_value());
  EXPECT_TRUE(overlap.error().has_kind(ErrorKind::kSqlite));
}

TEST_F(ReconcileTest, Scopes) {
  tree_.write("keep/a.txt", "a\n");
  tree_.write("gone/b.txt", "b\n");
  tree_.write("gone/c.txt", "c\n");
  run_ok();
  std::filesystem::remove_all(tree_.path("gone"));
  // A scope that no longer exists is not walked; its rows are removed and the
  // others kept.
  auto summary =
      reconcile_index(*index_, tree_.root(), {tree_.path("gone")}, default_exclusion_rules());
  ASSERT_TRUE(summary.has_value()) << summary.error().to_string();
  EXPECT_EQ(*summary, counts(0, 0, 2, 0, 0));
  EXPECT_TRUE(row("keep/a.txt"));

  // A file scope inside an excluded folder name is not walked.
  tree_.write("node_modules/m.txt", "m\n");
  summary = reconcile_index(*index_, tree_.root(), {tree_.path("node_modules/m.txt")}, default_exclusion_rules());
  ASSERT_TRUE(summary.has_value());
  EXPECT_EQ(summary->discovered, 0u);

  TempTree elsewhere;
  auto outside = reconcile_index(*index_, tree_.root(), {elsewhere.root()}, default_exclusion_rules());
  ASSERT_FALSE(outside.has_value());
  EXPECT_EQ(outside.error().message(), "prefix not found");

  std::filesystem::create_directory_symlink(tree_.path("keep"), tree_.path("link"));
  auto link = reconcile_index(*index_, tree_.root(), {tree_.path("link")}, default_exclusion_rules());
  ASSERT_FALSE(link.has_value());
  EXPECT_EQ(link.error().message(), "Reconciliation scope became a symlink");

  ExclusionRules bad = default_exclusion_rules();
  for (const char* path : {"relative/x", "/a//b", "/a/b/", "/a/./b", "/a/../b"}) {
    bad.excluded_paths = {path};
    auto refused = run(bad);
    ASSERT_FALSE(refused.has_value()) << path;
    EXPECT_EQ(refused.error().message(), "Path must be absolute and component-normalized") << path;
  }
  // An excluded path prefix removes the rows below it.
  ExclusionRules by_path = default_exclusion_rules();
  by_path.excluded_paths = {tree_.path("keep")};
  EXPECT_EQ(run_ok(by_path).removed, 1u);
}

TEST_F(ReconcileTest, RevisionKeptAndNameCacheEmptiedOnlyAfterCommit) {
  tree_.write("a.txt", "alpha\n");
  run_ok();
  ASSERT_TRUE(index_->connection.execute("UPDATE files SET change_revision=5").has_value());
  testing::set_mtime(tree_.path("a.txt"), 1'600'000'000);
  index_->name_frequency_cache["abc"] = 3;
  EXPECT_EQ(run_ok().indexed, 1u);
  EXPECT_EQ(row("a.txt")->change_revision, 5);
  EXPECT_TRUE(index_->name_frequency_cache.empty());

  index_->name_frequency_cache["abc"] = 3;
  testing::set_mtime(tree_.write("old.txt", "old\n"), -1);
  ASSERT_FALSE(run().has_value());
  EXPECT_EQ(index_->name_frequency_cache.size(), 1u);
}

// The regular files of the tree in the order the walk lists them.
std::vector<std::string> walk_order(const std::filesystem::path& root) {
  std::vector<std::string> paths;
  DirectoryWalk walk(root);
  for (;;) {
    auto next = walk.next();
    EXPECT_TRUE(next.has_value());
    if (!next || !*next) return paths;
    if ((*next)->type == EntryType::kRegular) paths.push_back((*next)->path);
  }
}

std::vector<std::string> column(sql::Connection& connection, const std::string& sql) {
  std::vector<std::string> out;
  auto statement = connection.prepare(sql);
  EXPECT_TRUE(statement.has_value());
  while (statement->step().value_or(false)) out.emplace_back(statement->column_text(0));
  return out;
}

TEST_F(ReconcileTest, DocumentsExtractedTogetherAreWrittenInWalkOrder) {
#if defined(__SANITIZE_ADDRESS__)
  if (kOuterWorker == nullptr) GTEST_SKIP() << "a sanitized worker cannot start under its job";
#endif
  const std::filesystem::path real =
      kOuterWorker != nullptr ? std::filesystem::path(kOuterWorker) : std::filesystem::path(TROVEX_BIN_DIR) / "trovex-extract-worker";
  if (!std::filesystem::exists(real)) GTEST_SKIP() << "the worker program is not built";
  // Runs finish in an order of their own: each waits a little, by its pid.
  const auto worker = db_dir_.write("worker.sh", "#!/bin/sh\nsleep 0.$(( $$ % 3 ))\nexec '" + real.string() + "'\n");
  std::filesystem::permissions(worker, std::filesystem::perms::owner_all);
  index_->extraction_worker.executable = worker;

  for (int i = 0; i < 14; ++i) {
    const std::string folder = i % 3 == 0 ? "" : i % 3 == 1 ? "sub/" : "sub/deeper/";
    tree_.write(folder + "doc" + std::to_string(i) + ".pdf",
                worker::testing::make_pdf({"page one of " + std::to_string(i), "page two of " + std::to_string(i)}));
    tree_.write(folder + "note" + std::to_string(i) + ".txt", "note " + std::to_string(i) + "\n");
    if (i % 4 == 0) tree_.write(folder + "broken" + std::to_string(i) + ".pdf", "%PDF-1.4 no objects");
    if (i % 5 == 0) tree_.write(folder + "broken" + std::to_string(i) + ".docx", "PK not a zip");
  }
  const std::vector<std::string> order = walk_order(tree_.root());

  // What one extraction at a time gives each document.
  std::map<std::string, std::string> expected;
  for (const auto& path : order) {
    if (!path.ends_with(".pdf") && !path.ends_with(".docx")) continue;
    auto source = read_document_source(path);
    ASSERT_TRUE(source && *source);
    auto passages = extract_source_passages(path, std::move(**source), index_->extraction_worker);
    std::string text;
    if (passages) {
      for (const auto& passage : **passages) text += passage.source.kind + std::to_string(passage.source.number) + ":" + passage.text + "|";
    } else {
      text = "error " + passages.error().to_string();
    }
    expected[path] = text;
  }

  EXPECT_EQ(run_ok(), counts(order.size(), order.size(), 0, 7, 0, 7));
  EXPECT_EQ(column(index_->connection, "SELECT path FROM files ORDER BY id"), order);
  // Passages are written file by file in the same order.
  std::vector<std::string> passage_files;
  for (const auto& path : column(index_->connection, "SELECT file_path FROM passages ORDER BY id"))
    if (passage_files.empty() || passage_files.back() != path) passage_files.push_back(path);
  std::vector<std::string> with_passages;
  for (const auto& path : order)
    if (path.find("/broken") == std::string::npos) with_passages.push_back(path);
  EXPECT_EQ(passage_files, with_passages);
  for (const auto& [path, text] : expected) {
    auto statement = index_->connection.prepare(
        "SELECT ifnull('error '||extraction_error,(SELECT group_concat(kind||number||':'||text||'|','') FROM "
        "(SELECT * FROM passages WHERE file_path=?1 ORDER BY id))) FROM files WHERE path=?1");
    ASSERT_TRUE(statement && statement->bind(1, path));
    ASSERT_TRUE(statement->step().value_or(false));
    EXPECT_EQ(statement->column_text(0), text) << path;
  }
}

TEST_F(ReconcileTest, FailedRunStopsTheExtractionsStillRunning) {
  tree_.write("a.txt", "alpha\n");
  run_ok();
  const std::string before = snapshot();
  for (int i = 0; i < 4; ++i) tree_.write("doc" + std::to_string(i) + ".pdf", "%PDF-1.4 waits");
  const std::string first = [&] {
    for (const auto& path : walk_order(tree_.root()))
      if (path.ends_with(".pdf")) return path;
    return std::string();
  }();
  tree_.write(std::filesystem::path(first).filename().string(), "%PDF-1.4 changes itself");
  // The first document changes while it is extracted, once the others run;
  // they would wait a minute.
  const auto pids = db_dir_.write("pids", "");
  const auto worker = db_dir_.write(
      "worker.sh", "#!/bin/sh\ninput=$(cat)\ncase \"$input\" in\n*changes*)\n"
                   "  i=0; while [ $(wc -l < '" + pids.string() + "') -lt 3 ] && [ $i -lt 200 ]; do sleep 0.1; i=$((i+1)); done\n"
                   "  printf more >> '" + first + "'; exit 1;;\n"
                   "*) echo $$ >> '" + pids.string() + "'; exec sleep 60;;\nesac\n");
  std::filesystem::permissions(worker, std::filesystem::perms::owner_all);
  index_->extraction_worker.executable = worker;

  const auto start = std::chrono::steady_clock::now();
  auto summary = run();
  const auto elapsed = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(summary.has_value());
  EXPECT_EQ(summary.error().to_string(),
            "Document changed during extraction; retry indexing; reconciliation rolled back");
  EXPECT_EQ(snapshot(), before);
  // Well before the others' own deadline: they were stopped, not waited for.
  EXPECT_LT(elapsed, std::chrono::seconds(20));
  std::ifstream in(pids);
  int stopped = 0;
  for (int pid; in >> pid; ++stopped) EXPECT_EQ(::kill(pid, 0), -1) << "worker " << pid << " still runs";
  EXPECT_EQ(stopped, 3);
}

TEST_F(ReconcileTest, ExtractedTextWaitingBehindASlowDocumentStaysWithinItsBudget) {
  // A slow document first, then small DOCX files whose text is large (a
  // deflated DOCX holds many times its size in text). While the first runs,
  // the others' text waits to be written; it must stay within the budget of
  // document bytes instead of growing with every run that ends.
  constexpr int kOthers = 70;
  for (int i = 0; i < kOthers + 1; ++i) tree_.write(fmt::format("d{:03}.docx", i), "PK small document");
  const std::string first = [&] {
    for (const auto& path : walk_order(tree_.root()))
      if (path.ends_with(".docx")) return path;
    return std::string();
  }();
  tree_.write(std::filesystem::path(first).filename().string(), "PK slow document");

  // Every other document gets 2 MB of text, the most one may give, from the
  // same response.
  const auto small = read_document_source(db_dir_.write("small.docx", "PK small document"));
  ASSERT_TRUE(small && *small);
  RequestHeader header;
  header.version = protocol::kProtocolVersion;
  header.format = ExtractionFormat::kDocx;
  header.input_bytes = (*small)->bytes.size();
  header.input_sha256 = (*small)->sha256;
  Extracted extracted;
  std::string text;
  while (text.size() < 2'000'000) text += "word ";
  extracted.passages.push_back(DocumentPassage{std::move(text), SourceLocation{"paragraph", 1}});
  protocol::StringSink sink;
  ASSERT_TRUE(protocol::write_response_frame(sink, ExtractionResponse{1, header.input_sha256, std::move(extracted)},
                                             header));
  const auto response = db_dir_.write("response", sink.bytes());

  // The first waits until every other run has started, or five seconds,
  // notes how many did, then changes itself so that the run fails.
  const auto starts = db_dir_.write("starts", "");
  const auto seen = db_dir_.path("seen");
  const auto worker = db_dir_.write(
      "worker.sh", fmt::format("#!/bin/sh\ninput=$(cat)\ncase \"$input\" in\n*slow*)\n"
                               "  i=0; while [ $(wc -l < '{0}') -lt {1} ] && [ $i -lt 50 ]; do sleep 0.1; i=$((i+1)); done\n"
                               "  wc -l < '{0}' > '{2}'; printf more >> '{3}'; exit 1;;\n"
                               "*) echo started >> '{0}'; exec cat '{4}';;\nesac\n",
                               starts.string(), kOthers, seen.string(), first, response.string()));
  std::filesystem::permissions(worker, std::filesystem::perms::owner_all);
  index_->extraction_worker.executable = worker;

  auto summary = run();
  ASSERT_FALSE(summary.has_value());
  EXPECT_EQ(summary.error().to_string(),
            "Document changed during extraction; retry indexing; reconciliation rolled back");
  std::ifstream in(seen);
  int started = -1;
  in >> started;
  EXPECT_GT(started, 0);
  EXPECT_LT(started, kOthers) << "every document behind the slow one was extracted and held";
}

}  // namespace
}  // namespace trovex
