// The fault VFS itself: registration, that only a connection naming it goes through it, and
// what each switch does to a plain SQLite file.
#include "vistrel/db/fault/fault_vfs.hpp"

#include <sqlite3.h>

#include "vistrel/db/testing/test_util.hpp"

namespace vistrel::db::fault {
namespace {

using test::exec;
using test::scalar;

Connection open_through(const std::string& path, std::string_view journal_mode, std::string_view synchronous) {
  OpenOptions o;
  o.create = true;
  o.vfs = std::string(kFaultVfsName);
  auto c = Connection::open(path, o);
  if (!c) throw std::runtime_error(c.error().to_string());
  exec(*c, fmt::format("PRAGMA journal_mode = {}; PRAGMA synchronous = {}", journal_mode, synchronous));
  exec(*c, "CREATE TABLE IF NOT EXISTS t (id INTEGER PRIMARY KEY, v TEXT NOT NULL)");
  return std::move(*c);
}

class FaultVfsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto v = FaultVfs::install();
    ASSERT_TRUE(v) << v.error().to_string();
    vfs = std::move(*v);
  }
  test::TempDir dir;
  std::string path = dir.file("f.sqlite");
  std::unique_ptr<FaultVfs> vfs;
};

TEST_F(FaultVfsTest, RefusesASecondRegistrationAndFreesTheNameOnDestruction) {
  auto again = FaultVfs::install();
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().kind, DbErrorKind::configuration);
  EXPECT_NE(again.error().to_string().find("already registered"), std::string::npos) << again.error().to_string();
  // The first one still works.
  EXPECT_NE(sqlite3_vfs_find(kFaultVfsName.data()), nullptr);
  vfs.reset();
  EXPECT_EQ(sqlite3_vfs_find(kFaultVfsName.data()), nullptr);
  auto fresh = FaultVfs::install();
  ASSERT_TRUE(fresh) << fresh.error().to_string();
}

TEST_F(FaultVfsTest, OnlyAConnectionThatNamesItGoesThroughIt) {
  sqlite3_vfs* def = sqlite3_vfs_find(nullptr);
  ASSERT_NE(def, nullptr);
  EXPECT_STRNE(def->zName, kFaultVfsName.data());

  // Neither a plain path nor a URI without vfs= reaches it, even with every write failing.
  vfs->fail_writes_after(0);
  for (const std::string& name : {path, "file:" + path + "?mode=rwc"}) {
    auto c = test::open_raw(name);
    exec(c, "CREATE TABLE IF NOT EXISTS plain (x)");
    exec(c, "INSERT INTO plain VALUES (1)");
  }
  EXPECT_EQ(vfs->counters().bytes_written, 0u);
  EXPECT_EQ(vfs->counters().writes_failed, 0u);

  // A URI naming it does, and so does OpenOptions::vfs.
  vfs->clear_faults();
  {
    auto c = test::open_raw("file:" + path + "?vfs=vistrel-fault");
    exec(c, "INSERT INTO plain VALUES (2)");
  }
  const auto after_uri = vfs->counters().bytes_written;
  EXPECT_GT(after_uri, 0u);
  {
    auto c = open_through(path, "DELETE", "FULL");
    exec(c, "INSERT INTO t (v) VALUES ('x')");
  }
  EXPECT_GT(vfs->counters().bytes_written, after_uri);
}

TEST_F(FaultVfsTest, AFullDiskFailsTheWriteAndTheFileStaysWhole) {
  for (const auto mode : {"DELETE", "WAL"}) {
    SCOPED_TRACE(mode);
    const std::string p = dir.file(fmt::format("full-{}.sqlite", mode));
    auto c = open_through(p, mode, "FULL");
    exec(c, "INSERT INTO t (v) VALUES ('kept')");
    vfs->fail_writes_after(5000);  // a page and a bit
    auto r = c.execute_batch(
        "BEGIN; WITH RECURSIVE s(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM s WHERE i < 40) "
        "INSERT INTO t (v) SELECT hex(randomblob(600)) FROM s; COMMIT;");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().primary_code(), SQLITE_FULL) << r.error().to_string();
    if (c.in_transaction()) exec(c, "ROLLBACK");
    vfs->clear_faults();
    EXPECT_EQ(scalar<std::int64_t>(c, "SELECT count(*) FROM t"), 1);
    EXPECT_EQ(scalar<std::string>(c, "PRAGMA integrity_check"), "ok");
    exec(c, "INSERT INTO t (v) VALUES ('after')");
    EXPECT_EQ(scalar<std::int64_t>(c, "SELECT count(*) FROM t"), 2);
  }
}

TEST_F(FaultVfsTest, AFailedSyncFailsTheCommitAndLeavesNothing) {
  auto c = open_through(path, "DELETE", "FULL");
  exec(c, "INSERT INTO t (v) VALUES ('kept')");
  vfs->fail_syncs(true);
  auto r = c.execute("INSERT INTO t (v) VALUES ('lost')");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, SQLITE_IOERR_FSYNC) << r.error().to_string();
  EXPECT_GT(vfs->counters().syncs_failed, 0u);
  vfs->clear_faults();
  if (c.in_transaction()) exec(c, "ROLLBACK");
  EXPECT_EQ(scalar<std::int64_t>(c, "SELECT count(*) FROM t"), 1);
  EXPECT_EQ(scalar<std::string>(c, "PRAGMA integrity_check"), "ok");
}

// A power cut keeps what was synced and drops the rest: with synchronous=OFF nothing after the
// table's creation (synced when FULL) survives; with FULL every commit does.
TEST_F(FaultVfsTest, ACrashDropsExactlyTheUnsyncedWrites) {
  struct Case {
    const char* journal_mode;
    const char* synchronous;
    std::int64_t rows_after_crash;
  };
  const Case cases[] = {
      {"WAL", "FULL", 3},
      {"WAL", "OFF", 0},
      {"DELETE", "FULL", 3},
      {"DELETE", "OFF", 0},
  };
  int n = 0;
  for (const auto& k : cases) {
    SCOPED_TRACE(fmt::format("{} {}", k.journal_mode, k.synchronous));
    const std::string p = dir.file(fmt::format("crash-{}.sqlite", n++));
    {
      auto c = open_through(p, k.journal_mode, "FULL");  // the schema is durable
      exec(c, fmt::format("PRAGMA synchronous = {}", k.synchronous));
      for (int i = 0; i < 3; ++i) exec(c, "INSERT INTO t (v) VALUES ('row')");
      EXPECT_EQ(scalar<std::int64_t>(c, "SELECT count(*) FROM t"), 3);
      vfs->crash();
      // After the cut nothing reaches the disk, not even the closing checkpoint.
      EXPECT_FALSE(c.execute("INSERT INTO t (v) VALUES ('after the cut')"));
    }
    ASSERT_TRUE(vfs->restart());
    auto c = open_through(p, k.journal_mode, "FULL");
    EXPECT_EQ(scalar<std::string>(c, "PRAGMA integrity_check"), "ok");
    EXPECT_EQ(scalar<std::int64_t>(c, "SELECT count(*) FROM t"), k.rows_after_crash);
  }
}

}  // namespace
}  // namespace vistrel::db::fault
