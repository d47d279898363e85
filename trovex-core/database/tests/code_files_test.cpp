/*
 * Checks both forms of the code-file rule: is_code_file, which judges a path in C++, and
 * code_file_sql_filter, an SQL condition on rows of `files` under the alias f. The filter's text
 * is compared in full, its storage is compared across threads, and it is run on a small in-memory
 * table. A change to the filter's extensions or names has to be made in the expected text here
 * too.
 */
#include "trovex-core/database/code_files.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "base/sqlite.h"

namespace trovex {
namespace {

TEST(CodeFiles, ClassifiesByExtensionOrWholeName) {
  struct Case {
    const char* path;
    bool code;
  };
  // Only the last path component counts, and in it the text after the last dot: "a.b.py" is code,
  // "code.rs/notes" is not. A leading dot starts no extension, so ".rs" is not code. The special
  // names must match whole, which rules out "Dockerfile.dev".
  const Case cases[] = {
      {"main.RS", true},           {"src/lib.Rs", true},         {"script.SH", true},
      {".rs", false},              {"dir/.rs", false},           {"a.b.py", true},
      {"Makefile", true},          {"GNUmakefile", true},        {"Dockerfile", true},
      {"x/CMakeLists.txt", true},  {"JUSTFILE", true},           {"cmakelists.TXT", true},
      {"Dockerfile.dev", false},   {"makefile.am", false},       {"notes.txt", false},
      {"index.html", false},       {"style.css", false},         {"data.json", false},
      {"a.c", true},               {"a.h", true},                {"a.m", true},
      {"a.r", true},               {"a.f", true},                {"a.d", true},
      {"report.", false},          {"report", false},            {"tool.cmake", true},
      {"a.f03", true},             {"a.svelte", true},           {"code.rs/notes", false},
      {"dir.py/", false},          {"", false},                  {"pas", false},
      // Only ASCII letters fold: the Kelvin sign (U+212A) would fold to "k".
      {"Main.\xE2\x84\xAAT", false}, {"a.\xff", false},
      // Only the part examined must be valid UTF-8: a valid extension counts
      // even when the rest of the name is not.
      {"\xff.rs", true},          {"make\xff" "file", false},    {"d/\xff.c", true},
  };
  for (const Case& c : cases) EXPECT_EQ(is_code_file(c.path), c.code) << c.path;
}

TEST(CodeFiles, SqlFilterHasItsFixedText) {
  constexpr std::string_view kExpected =
      "(f.extension IN ('rs','py','pyi','js','jsx','mjs','cjs','ts','tsx','mts','cts','c','h','cpp','cc','cxx',"
      "'hpp','hxx','hh','go','java','kt','kts','cs','swift','m','mm','rb','php','phtml','scala','sc','sql','sh',"
      "'bash','zsh','fish','ps1','psm1','psd1','bat','cmd','lua','r','pl','pm','ex','exs','erl','hrl','hs','lhs',"
      "'clj','cljs','cljc','dart','vue','svelte','graphql','gql','tf','tfvars','proto','zig','vb','vbs','f','for',"
      "'f90','f95','f03','pas','d','cmake') OR lower(f.filename) IN ('makefile','gnumakefile','dockerfile',"
      "'cmakelists.txt','justfile'))";
  EXPECT_EQ(code_file_sql_filter(), kExpected);
  // The texts already match here, so this catches an edit made to both that changes the length.
  EXPECT_EQ(code_file_sql_filter().size(), 551u);
}

TEST(CodeFiles, SqlFilterIsBuiltOnceForAllThreads) {
  // Each thread writes its own slot, and both are joined before the slots are read. Equal data
  // pointers show one shared string, not two equal copies.
  const char* seen[2] = {};
  std::thread a([&] { seen[0] = code_file_sql_filter().data(); });
  std::thread b([&] { seen[1] = code_file_sql_filter().data(); });
  a.join();
  b.join();
  EXPECT_EQ(seen[0], seen[1]);
  EXPECT_EQ(seen[0], code_file_sql_filter().data());
}

TEST(CodeFiles, SqlFilterSelectsCodeRows) {
  auto db = sql::Connection::open(":memory:");
  ASSERT_TRUE(db);
  ASSERT_TRUE(db->execute("CREATE TABLE files(id INTEGER PRIMARY KEY, filename TEXT, extension TEXT)"));
  ASSERT_TRUE(db->execute(
      "INSERT INTO files(filename, extension) VALUES"
      "('App.tsx','tsx'),('CMakeLists.txt','txt'),('MAKEFILE',''),('Old.TSX','TSX'),('notes.txt','txt')"));
  // The filter names its columns through f, so the query must use that alias. CMakeLists.txt and
  // MAKEFILE pass by lower(f.filename); Old.TSX fails because the extension is compared without
  // folding.
  auto statement = db->prepare(
      std::string("SELECT group_concat(filename, '|') FROM (SELECT filename FROM files AS f WHERE ") +
      std::string(code_file_sql_filter()) + " ORDER BY id)");
  ASSERT_TRUE(statement);
  ASSERT_TRUE(statement->step().value_or(false));
  // Stored extensions are lower case; an upper-case one is not expected there.
  EXPECT_EQ(statement->column_text(0), "App.tsx|CMakeLists.txt|MAKEFILE");
}

}  // namespace
}  // namespace trovex
