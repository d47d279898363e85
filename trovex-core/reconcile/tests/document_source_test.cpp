/*
 * Checks how a file on disk becomes a source of passages: the name picks a content class, a
 * bounded read yields the bytes with their SHA-256, and extraction cuts those bytes into passages
 * or hands them to a worker. Results nest an optional inside a result, so the tests tell an error
 * (outer level) from a file that simply offers nothing (inner level). Extraction cases name a
 * worker under /nonexistent, so they don't depend on a built worker program. The last test covers
 * the later check that a path still holds what was recorded before extraction.
 */
#include "trovex-core/reconcile/document_source.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/sha256.h"
#include "trovex-core/reconcile/tests/test_tree.h"

namespace trovex {
namespace {

using testing::TempTree;

ExtractionWorker missing_worker() { return ExtractionWorker{"/nonexistent/trovex-extract-worker"}; }

// Case is ignored in extensions, and a known whole name beats the extension: CMakeLists.txt is
// code although .txt alone means text. A leading dot starts a name, not an extension, so ".txt" is
// class other, as is an extension with a byte that is not valid UTF-8.
TEST(DocumentSource, ClassesByExtensionAndName) {
  const struct {
    const char* name;
    ContentClass expected;
  } cases[] = {
      {"Report.PDF", ContentClass::kPdf},      {"letter.Docx", ContentClass::kDocx},
      {"notes.TXT", ContentClass::kText},      {"index.html", ContentClass::kText},
      {"data.json", ContentClass::kText},      {"run.sh", ContentClass::kCode},
      {"Makefile", ContentClass::kCode},       {"CMakeLists.txt", ContentClass::kCode},
      {"main.RS", ContentClass::kCode},        {"README", ContentClass::kOther},
      {".txt", ContentClass::kOther},          {"archive.zip", ContentClass::kOther},
      {"bad.t\xffxt", ContentClass::kOther},
  };
  for (const auto& c : cases) EXPECT_EQ(classify_document(c.name), c.expected) << c.name;
}

TEST(DocumentSource, OtherClassOpensNoFile) {
  // A missing file of class "other" is no error: it is never opened.
  auto source = read_document_source("/nonexistent/archive.zip");
  ASSERT_TRUE(source.has_value());
  EXPECT_FALSE(source->has_value());
  // The same missing folder with a text name does reach the open, so the empty result above comes
  // from the class, not from tolerance of missing files.
  auto missing = read_document_source("/nonexistent/notes.txt");
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(missing.error().is_io());
}

// Both budgets are inclusive, but going one byte over differs by class: text then has no source
// and no error, while a PDF is refused with an error that is not an I/O error.
TEST(DocumentSource, BudgetsAtTheirBoundary) {
  TempTree tree;
  const auto at_text = tree.write("at.txt", std::string(kTextByteBudget, 'a'));
  const auto over_text = tree.write("over.txt", std::string(kTextByteBudget + 1, 'a'));
  auto text = read_document_source(at_text);
  ASSERT_TRUE(text.has_value() && text->has_value());
  EXPECT_EQ((*text)->bytes.size(), kTextByteBudget);
  EXPECT_EQ((*text)->sha256, sha256_hex((*text)->bytes));
  auto over = read_document_source(over_text);
  ASSERT_TRUE(over.has_value());
  EXPECT_FALSE(over->has_value());

  const auto at_pdf = tree.write("at.pdf", std::string(kDocumentByteBudget, 'p'));
  const auto over_pdf = tree.write("over.pdf", std::string(kDocumentByteBudget + 1, 'p'));
  auto pdf = read_document_source(at_pdf);
  ASSERT_TRUE(pdf.has_value() && pdf->has_value());
  EXPECT_EQ((*pdf)->bytes.size(), kDocumentByteBudget);
  auto too_big = read_document_source(over_pdf);
  ASSERT_FALSE(too_big.has_value());
  // 33554432 is 32 * 1024 * 1024, written out here, so this text does not follow a change of
  // kDocumentByteBudget.
  EXPECT_EQ(too_big.error().message(), "document input exceeds 33554432 bytes");
  EXPECT_FALSE(too_big.error().is_io());
}

TEST(DocumentSource, NonRegularFilesAreRefusedWithoutBlocking) {
  TempTree tree;
  // Nobody opens the writing end, so a plain blocking open for reading would hang the test here
  // instead of failing it.
  ASSERT_EQ(::mkfifo(tree.path("pipe.txt").c_str(), 0600), 0);
  std::filesystem::create_directory(tree.path("folder.md"));
  for (const char* name : {"pipe.txt", "folder.md"}) {
    auto source = read_document_source(tree.path(name));
    ASSERT_FALSE(source.has_value()) << name;
    EXPECT_TRUE(source.error().is_io()) << name;
  }
  std::filesystem::create_symlink(tree.write("real.txt", "x"), tree.path("link.txt"));
  auto link = read_document_source(tree.path("link.txt"));
  ASSERT_FALSE(link.has_value());
  // ELOOP is what an open that refuses links gives for a link as last component; a followed link
  // would have read real.txt.
  EXPECT_EQ(link.error().io_code(), ELOOP);
}

// The counts follow from the class: 65 text lines make blocks of 64 and 1, 129 code lines make two
// overlapping windows, and 129 lines of HTML, cut as text, make 64 + 64 + 1. A NUL or invalid
// UTF-8 gives no list, which differs from the empty list of an empty file.
TEST(DocumentSource, TextAndCodeOutcomes) {
  const struct {
    const char* name;
    std::string bytes;
    std::optional<std::size_t> passages;  // nullopt: no list
  } cases[] = {
      {"empty.txt", "", 0},
      {"nul.txt", std::string("valid\0text", 10), std::nullopt},
      {"latin1.txt", "caf\xe9\n", std::nullopt},
      {"notes.txt", testing::lines(65), 2},
      {"main.c", testing::lines(129), 2},
      {"page.html", testing::lines(129), 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    DocumentSource source{c.bytes, sha256_hex(c.bytes)};
    auto passages = extract_source_passages(c.name, std::move(source), missing_worker());
    ASSERT_TRUE(passages.has_value());
    ASSERT_EQ(passages->has_value(), c.passages.has_value());
    if (c.passages) {
      EXPECT_EQ((*passages)->size(), *c.passages);
    }
  }
}

TEST(DocumentSource, DocumentsGoOnlyToTheWorker) {
  // Without a worker program a PDF fails extraction; it is never parsed here.
  DocumentSource source{"%PDF-1.4\n", sha256_hex("%PDF-1.4\n")};
  auto passages = extract_source_passages("a.pdf", std::move(source), missing_worker());
  ASSERT_FALSE(passages.has_value());
  EXPECT_THAT(passages.error().message(), ::testing::StartsWith("Document extraction failed: "));

  // Built in memory, because a read would already have refused this size. The message lacks the
  // prefix seen above, so the size is refused before the missing worker can matter.
  DocumentSource oversized{std::string(kDocumentByteBudget + 1, 'x'), ""};
  auto refused = extract_source_passages("a.docx", std::move(oversized), missing_worker());
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message(), "Document input exceeds byte budget");
}

TEST(DocumentSource, VerifyUnchanged) {
  TempTree tree;
  const auto file = tree.write("report.pdf", "%PDF-1.4 original");
  testing::set_mtime(file, 1'700'000'000, 123'456'789);
  auto recorded = stat_following_links(file);
  ASSERT_TRUE(recorded.has_value());
  const std::string digest = sha256_hex("%PDF-1.4 original");
  EXPECT_TRUE(verify_document_unchanged(file, digest, *recorded).has_value());

  const std::string changed = "Document changed during extraction; retry indexing; reconciliation rolled back";
  // Same bytes, nanoseconds moved.
  testing::set_mtime(file, 1'700'000'000, 123'456'790);
  EXPECT_EQ(verify_document_unchanged(file, digest, *recorded).error().message(), changed);
  // Other bytes of the same size, time restored.
  tree.write("report.pdf", "%PDF-1.4 modified");
  // Both texts are 17 bytes long, so with the time restored neither size nor modification time
  // tells them apart.
  testing::set_mtime(file, 1'700'000'000, 123'456'789);
  EXPECT_EQ(verify_document_unchanged(file, digest, *recorded).error().message(), changed);
  // Appended.
  tree.write("report.pdf", "%PDF-1.4 original plus");
  testing::set_mtime(file, 1'700'000'000, 123'456'789);
  EXPECT_EQ(verify_document_unchanged(file, digest, *recorded).error().message(), changed);
  // Gone: the I/O error itself.
  std::filesystem::remove(file);
  EXPECT_TRUE(verify_document_unchanged(file, digest, *recorded).error().is_io());
  // A file that no longer has a source.
  EXPECT_EQ(verify_document_unchanged("/nonexistent/x.zip", digest, *recorded).error().message(),
            "Document source no longer readable");
}

}  // namespace
}  // namespace trovex
