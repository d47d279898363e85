/*
 * Checks the SQLite wrapper on in-memory databases: the statement cache, error details,
 * transactions and closing. A statement from cached() is held by a handle that gives it back to
 * the cache when it goes out of scope, so the inner blocks decide when that happens. A Transaction
 * likewise rolls back at the end of its scope unless commit succeeded. Most steps unwrap results
 * with value(), and the tests then look at the state left behind.
 */
#include "base/sqlite.h"

#include <gtest/gtest.h>

namespace trovex::sql {
namespace {

// Each connection to :memory: has a database of its own, so tests share no tables.
Connection memory() { return Connection::open(":memory:").value(); }

TEST(Sqlite, CacheHoldsSixteenStatementsLeastRecentlyUsedEvicted) {
  Connection db = memory();
  for (int i = 0; i < 20; ++i) {
    auto statement = db.cached(fmt::format("SELECT {}", i)).value();
    ASSERT_TRUE(statement->step().value());
    EXPECT_EQ(statement->column_int64(0), i);
  }
  // Twenty different texts were used and each handle was given back at the end of its turn, so
  // four have been evicted.
  EXPECT_EQ(db.cached_statements(), 16u);
  // Reuse hands back a reset statement with cleared bindings.
  {
    auto statement = db.cached("SELECT ?1").value();
    ASSERT_TRUE(statement->bind(1, std::int64_t{7}));
    ASSERT_TRUE(statement->step().value());
  }
  auto again = db.cached("SELECT ?1").value();
  ASSERT_TRUE(again->step().value());
  // An unbound parameter reads as NULL; a binding left over from the earlier use would show 7.
  EXPECT_TRUE(again->is_null(0));
}

TEST(Sqlite, CacheEvictsTheLeastRecentlyUsed) {
  Connection db = memory();
  // The handles are temporaries, so each statement is back in the cache before the next is
  // requested.
  for (int i = 0; i < 16; ++i) ASSERT_TRUE(db.cached(fmt::format("SELECT {}", i)));
  // Using "SELECT 0" again makes "SELECT 1" the oldest, so a 17th text
  // evicts that one.
  sqlite3_stmt* first = nullptr;
  {
    auto statement = db.cached("SELECT 0").value();
    first = statement->get();
  }
  ASSERT_TRUE(db.cached("SELECT 16"));
  EXPECT_EQ(db.cached_statements(), 16u);
  {
    // A statement taken from the cache leaves it; a fresh one does not.
    auto statement = db.cached("SELECT 0").value();
    // The same pointer proves that the statement came from the cache and was not prepared again.
    EXPECT_EQ(statement->get(), first);
    EXPECT_EQ(db.cached_statements(), 15u);
  }
  {
    auto statement = db.cached("SELECT 1").value();
    // "SELECT 1" was evicted, so this one is newly prepared and the 16 cached entries stay. Giving
    // it back then pushes out another, which keeps the count at 16.
    EXPECT_EQ(db.cached_statements(), 16u);
  }
  EXPECT_EQ(db.cached_statements(), 16u);
}

TEST(Sqlite, ErrorsCarryExtendedCodes) {
  Connection db = memory();
  ASSERT_TRUE(db.execute("CREATE TABLE t(x INTEGER PRIMARY KEY, y TEXT UNIQUE)"));
  ASSERT_TRUE(db.execute("INSERT INTO t VALUES(1,'a')"));
  const auto status = db.execute("INSERT INTO t VALUES(2,'a')");
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().top().kind, ErrorKind::kSqlite);
  // The extended code names the kind of constraint, where the primary code would say only
  // SQLITE_CONSTRAINT.
  EXPECT_EQ(status.error().top().code, SQLITE_CONSTRAINT_UNIQUE);
  EXPECT_EQ(status.error().message(), "UNIQUE constraint failed: t.y");
  EXPECT_FALSE(db.prepare("SELEC 1"));
}

TEST(Sqlite, TransactionRollsBackUnlessCommitted) {
  Connection db = memory();
  ASSERT_TRUE(db.execute("CREATE TABLE t(x)"));
  {
    auto tx = Transaction::begin(db, "BEGIN DEFERRED").value();
    ASSERT_TRUE(db.execute("INSERT INTO t VALUES(1)"));
  }
  // The first transaction ended without a commit, so its scope end must have rolled it back.
  EXPECT_FALSE(db.in_transaction());
  {
    auto tx = Transaction::begin(db, "BEGIN IMMEDIATE").value();
    ASSERT_TRUE(db.execute("INSERT INTO t VALUES(2)"));
    ASSERT_TRUE(tx.commit());
  }
  auto count = db.prepare("SELECT group_concat(x) FROM t").value();
  ASSERT_TRUE(count.step().value());
  // The joined values show that row 1 is gone and row 2 stayed.
  EXPECT_EQ(count.column_text(0), "2");
}

TEST(Sqlite, FailedCommitRollsBackAndKeepsItsError) {
  Connection db = memory();
  ASSERT_TRUE(db.execute("PRAGMA foreign_keys=ON"));
  ASSERT_TRUE(db.execute("CREATE TABLE parent(id INTEGER PRIMARY KEY)"));
  ASSERT_TRUE(db.execute(
      "CREATE TABLE child(parent_id INTEGER REFERENCES parent(id) DEFERRABLE INITIALLY DEFERRED)"));
  auto tx = Transaction::begin(db, "BEGIN IMMEDIATE").value();
  // No parent row 7 exists, but the deferred constraint lets the insert itself succeed.
  ASSERT_TRUE(db.execute("INSERT INTO child VALUES(7)"));
  // The deferred check fails at COMMIT, which leaves the transaction open.
  const auto status = tx.commit();
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().top().code, SQLITE_CONSTRAINT_FOREIGNKEY);
  EXPECT_EQ(status.error().message(), "FOREIGN KEY constraint failed");
  // tx is still in scope here, so the rollback was done by the failed commit and not by the
  // destructor.
  EXPECT_FALSE(db.in_transaction());
  auto count = db.prepare("SELECT count(*) FROM child").value();
  ASSERT_TRUE(count.step().value());
  EXPECT_EQ(count.column_int64(0), 0);
}

TEST(Sqlite, ClosingWithCachedStatementsSucceeds) {
  // The connection finalises its cache before closing, so nothing leaks.
  Connection db = memory();
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(db.cached(fmt::format("SELECT {}", i)));
  EXPECT_EQ(db.cached_statements(), 4u);
}

}  // namespace
}  // namespace trovex::sql
