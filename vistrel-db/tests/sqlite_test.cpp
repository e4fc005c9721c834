// The connection wrapper: binding, the statement cache, interrupt and the guard hooks.
#include <thread>

#include <sqlite3.h>

#include "vistrel/db/testing/test_util.hpp"
#include "vistrel/testing/matchers.hpp"

using vistrel::testing::IsOk;

namespace vistrel::db {
namespace {

using test::exec;
using test::scalar;

class DbSqlite : public ::testing::Test {
 protected:
  test::TempDir dir;
  Connection conn = test::open_raw(dir.file("w.sqlite"));
};

TEST_F(DbSqlite, BindsEveryKindAndReportsBadBinds) {
  exec(conn, "CREATE TABLE v (a, b, c, d, e, f, g)");
  std::optional<std::string> none;
  std::optional<std::int64_t> some = 5;
  auto n = conn.execute("INSERT INTO v VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)", std::int64_t{1}, 2.5, "three", Blob{1, 2},
                        none, some, true);
  ASSERT_TRUE(n) << n.error().to_string();
  EXPECT_EQ(*n, 1);
  auto row =
      query_one<std::string>(conn, "SELECT typeof(a)||typeof(b)||typeof(c)||typeof(d)||typeof(e)||typeof(f)||g FROM v");
  EXPECT_EQ(*row, "integerrealtextblobnullinteger1");
  EXPECT_EQ(scalar<std::int64_t>(conn, "SELECT length(d) FROM v"), 2);

  // Parameter 3 does not exist: the statement reports it instead of running.
  auto bad = conn.execute("INSERT INTO v (a) VALUES (?1)", 1, 2, 3);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().primary_code(), SQLITE_RANGE);
  EXPECT_EQ(scalar<std::int64_t>(conn, "SELECT COUNT(*) FROM v"), 1);

  auto syntax = conn.prepare("SELEC 1");
  ASSERT_FALSE(syntax);
  EXPECT_EQ(syntax.error().kind, DbErrorKind::database);
  EXPECT_NE(syntax.error().message.find("syntax error"), std::string::npos);
}

TEST_F(DbSqlite, CachedStatementsAreReusedAndReset) {
  exec(conn, "CREATE TABLE t (x)");
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(conn.execute("INSERT INTO t VALUES (?1)", i));
  EXPECT_EQ(conn.cached_statement_count(), 1u);
  {
    // Two uses of one text at once get two statements; both go back to the cache as one.
    auto a = conn.cached("SELECT x FROM t ORDER BY x");
    auto b = conn.cached("SELECT x FROM t ORDER BY x");
    ASSERT_TRUE(a && b);
    ASSERT_TRUE(*a->step());
    ASSERT_TRUE(*b->step());
    EXPECT_EQ(*a->get<std::int64_t>(0), 0);
  }
  EXPECT_EQ(conn.cached_statement_count(), 2u);
  auto again = conn.cached("SELECT x FROM t ORDER BY x");
  ASSERT_TRUE(*again->step());
  EXPECT_EQ(*again->get<std::int64_t>(0), 0) << "a cached statement starts from the first row";
}

TEST_F(DbSqlite, AuthorizerProgressAndInterrupt) {
  exec(conn, "CREATE TABLE t (x); CREATE TABLE secrets (k, v)");
  conn.set_authorizer([](int action, const char* a1, const char*, const char*, const char*) {
    if (action == SQLITE_INSERT) return SQLITE_DENY;
    if (action == SQLITE_READ && a1 && std::string_view(a1) == "secrets") return SQLITE_DENY;
    return SQLITE_OK;
  });
  EXPECT_FALSE(conn.execute_batch("INSERT INTO t VALUES (1)"));
  EXPECT_FALSE(conn.execute_batch("SELECT * FROM secrets"));
  EXPECT_TRUE(conn.execute_batch("SELECT * FROM t"));
  conn.set_authorizer(nullptr);
  EXPECT_TRUE(conn.execute_batch("INSERT INTO t VALUES (1)"));

  int calls = 0;
  conn.set_progress_handler(100, [&calls] { return ++calls > 3; });
  auto slow =
      conn.execute_batch("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n) SELECT COUNT(*) FROM n");
  ASSERT_FALSE(slow);
  EXPECT_EQ(slow.error().primary_code(), SQLITE_INTERRUPT);
  conn.set_progress_handler(0, nullptr);

  auto handle = conn.interrupt_handle();
  std::thread t([handle] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    handle->interrupt();
  });
  auto endless =
      conn.execute_batch("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n) SELECT COUNT(*) FROM n");
  t.join();
  ASSERT_FALSE(endless);
  EXPECT_EQ(endless.error().primary_code(), SQLITE_INTERRUPT);
  ASSERT_TRUE(conn.close());
  handle->interrupt();  // harmless once closed
}

TEST_F(DbSqlite, VectorFunctionsOnEveryConnection) {
  EXPECT_EQ(scalar<std::int64_t>(conn, "SELECT vec_length(zeroblob(2048))"), 512);
  auto other = test::open_raw(dir.file("other.sqlite"));
  EXPECT_EQ(scalar<std::string>(other, "SELECT vec_version()"), "v0.1.9");
  EXPECT_TRUE(ensure_sqlite_vec());
  EXPECT_FALSE(sqlite_vec_path().empty());
}

TEST_F(DbSqlite, OpenFailsWithoutCreateAndReadOnlyRefusesWrites) {
  OpenOptions no_create;
  auto missing = Connection::open(dir.file("absent.sqlite"), no_create);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(is_unable_to_open_db_error(missing.error())) << missing.error().to_string();

  exec(conn, "CREATE TABLE t (x)");
  OpenOptions ro;
  ro.read_only = true;
  auto r = Connection::open(dir.file("w.sqlite"), ro);
  ASSERT_THAT(r, IsOk());
  EXPECT_FALSE(r->execute_batch("INSERT INTO t VALUES (1)"));
}

}  // namespace
}  // namespace vistrel::db
