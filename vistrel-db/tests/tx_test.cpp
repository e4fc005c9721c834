// ImmediateTx: begin with its retries, commit, rollback on drop; the error classifiers.
#include "vistrel/db/testing/test_util.hpp"
#include "vistrel/testing/matchers.hpp"

using vistrel::testing::IsOk;

namespace vistrel::db {
namespace {

using namespace std::chrono_literals;
using test::exec;
using test::scalar;

// Begins, inserts a tag, then commits or drops the transaction.
boost::asio::awaitable<DbResult<void>> begin_insert(std::shared_ptr<DatabaseManager> db, bool commit,
                                                    std::string sql = "INSERT INTO tags (name) VALUES ('from-tx')") {
  auto tx = co_await ImmediateTx::begin(*db);
  if (!tx) co_return std::unexpected(tx.error());
  auto job = [&sql](Connection& c) { return c.execute_batch(sql); };
  auto r = co_await tx->run(std::move(job));
  if (!r) co_return r;
  if (!commit) co_return DbResult<void>{};  // dropped uncommitted
  co_return co_await std::move(*tx).commit();
}

boost::asio::awaitable<DbResult<void>> begin_only(std::shared_ptr<DatabaseManager> db) {
  auto tx = co_await ImmediateTx::begin(*db);
  if (!tx) co_return std::unexpected(tx.error());
  co_return co_await std::move(*tx).commit();
}

class ImmediateTxTest : public ::testing::Test {
 protected:
  void SetUp() override { logs = test::capture_logs(); }
  void TearDown() override {
    if (db) rt->run(db->close());
    db.reset();
    rt.reset();
    vistrel::log::install(nullptr);
  }
  void open(DbConfig cfg = test::test_config(), std::shared_ptr<runtime::Clock> clock = nullptr) {
    rt = std::make_unique<test::TestRuntime>(std::move(clock));
    db = test::open_db(*rt, path, cfg);
  }
  std::int64_t tag_count() {
    auto c = test::open_raw(path, false);
    return scalar<std::int64_t>(c, "SELECT COUNT(*) FROM tags");
  }

  test::TempDir dir;
  std::string path = dir.file("db.sqlite");
  std::shared_ptr<test::LogCapture> logs;
  std::unique_ptr<test::TestRuntime> rt;
  std::shared_ptr<DatabaseManager> db;
};

TEST_F(ImmediateTxTest, CommitKeepsDropRollsBack) {
  open();
  auto ok = rt->run(begin_insert(db, true));
  ASSERT_TRUE(ok) << ok.error().to_string();
  EXPECT_EQ(tag_count(), 1);

  ASSERT_TRUE(rt->run(begin_insert(db, false, "INSERT INTO tags (name) VALUES ('dropped')")));
  // The next transaction starts only after the background rollback released the lock.
  ASSERT_TRUE(rt->run(begin_only(db)));
  EXPECT_EQ(tag_count(), 1);
  EXPECT_EQ(logs->count("ImmediateTx dropped without commit — rolling back"), 1u);
  EXPECT_EQ(logs->count("ImmediateTx rollback succeeded, connection returned to pool"), 1u);
  EXPECT_EQ(db->write_semaphore()->available_permits(), 1u);
}

TEST_F(ImmediateTxTest, FailedCommitLeavesNoTrace) {
  open();
  // A deferred foreign key fails only at COMMIT.
  auto r =
      rt->run(begin_insert(db, true,
                           "PRAGMA defer_foreign_keys = ON; INSERT INTO tags (name) VALUES ('kept?'); "
                           "INSERT INTO frames (video_chunk_id, timestamp) VALUES (999, '2024-05-01T10:00:00+00:00')"));
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message.find("FOREIGN KEY constraint failed"), std::string::npos) << r.error().to_string();
  ASSERT_TRUE(rt->run(begin_only(db)));
  EXPECT_EQ(tag_count(), 0);
  auto c = test::open_raw(path, false);
  EXPECT_EQ(scalar<std::int64_t>(c, "SELECT COUNT(*) FROM frames"), 0);
  EXPECT_EQ(logs->count("ImmediateTx dropped without commit — rolling back"), 1u);
}

TEST_F(ImmediateTxTest, BusyThreeTimesFailsWithTheLastError) {
  auto cfg = test::test_config();
  cfg.busy_timeout = 20ms;
  open(cfg);
  auto blocker = test::open_raw(path, false);
  exec(blocker, "BEGIN IMMEDIATE");
  auto r = rt->run(begin_only(db));
  ASSERT_FALSE(r);
  EXPECT_TRUE(is_busy_or_locked_error(r.error())) << r.error().to_string();
  EXPECT_EQ(logs->count("BEGIN IMMEDIATE busy (attempt 1/3), retrying..."), 1u);
  EXPECT_EQ(logs->count("BEGIN IMMEDIATE busy (attempt 2/3), retrying..."), 1u);
  EXPECT_EQ(logs->count("BEGIN IMMEDIATE busy (attempt 3/3)"), 0u);
  EXPECT_EQ(db->write_semaphore()->available_permits(), 1u) << "the permit is free after a failed begin";
  exec(blocker, "ROLLBACK");
  EXPECT_TRUE(rt->run(begin_only(db)));
}

TEST_F(ImmediateTxTest, StuckConnectionIsRolledBackAndReused) {
  auto cfg = test::test_config();
  cfg.write_pool_max = 1;  // the stuck connection is the one handed out next
  open(cfg);
  auto leave_open = [](Connection& c) { return c.execute_batch("BEGIN"); };
  ASSERT_TRUE(rt->run(db->write_pool()->with_connection(leave_open)));
  auto r = rt->run(begin_insert(db, true));
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_EQ(logs->count("BEGIN IMMEDIATE hit stuck transaction (attempt 1/3), rolling back"), 1u);
  EXPECT_EQ(logs->count("stuck transaction rolled back, connection recovered"), 1u);
  EXPECT_EQ(tag_count(), 1);
}

TEST_F(ImmediateTxTest, WaitsAreBoundedOnTheVirtualClock) {
  auto clock = std::make_shared<runtime::VirtualClock>();
  auto cfg = test::test_config();
  cfg.write_pool_max = 1;
  open(cfg, clock);

  // Another writer holds the lock: begin gives up after 10 s without touching the pool.
  auto permit = rt->run(db->write_semaphore()->acquire());
  ASSERT_THAT(permit, IsOk());
  std::size_t timers = clock->pending_timers();
  auto waiting = rt->rt().spawn("begin", begin_only(db));
  ASSERT_TRUE(clock->wait_for_timers(timers + 1));
  clock->advance(9999ms);
  EXPECT_FALSE(waiting.is_finished());
  clock->advance(1ms);
  auto r = rt->run(waiting.join());
  ASSERT_THAT(r, IsOk());
  ASSERT_FALSE(*r);
  EXPECT_EQ(r->error().kind, DbErrorKind::pool_timed_out);
  permit->release();

  // The only write connection is in use: begin fails after 3 s, at once, logging nothing.
  auto held = rt->run(db->write_pool()->acquire());
  ASSERT_THAT(held, IsOk());
  logs->clear();
  timers = clock->pending_timers();
  auto starved = rt->rt().spawn("begin", begin_only(db));
  ASSERT_TRUE(clock->wait_for_timers(timers + 1));
  clock->advance(3s);
  auto s = rt->run(starved.join());
  ASSERT_THAT(s, IsOk());
  ASSERT_FALSE(*s);
  EXPECT_EQ(s->error().kind, DbErrorKind::pool_timed_out);
  EXPECT_TRUE(logs->find("attempt").empty());
  EXPECT_EQ(db->write_semaphore()->available_permits(), 1u);
  held->release();
}

TEST_F(ImmediateTxTest, ConnectionIsTakenOnce) {
  open();
  auto tx = rt->run(ImmediateTx::begin(*db));
  ASSERT_THAT(tx, IsOk());
  auto first = tx->take_connection();
  ASSERT_THAT(first, IsOk());
  auto second = tx->take_connection();
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().message, "BUG: inner connection already taken!");
  ASSERT_TRUE((*first)->execute_batch("ROLLBACK"));
}

TEST(DbErrorClasses, Classifiers) {
  struct Case {
    DbError e;
    bool busy, unable, nested, fatal;
  };
  const Case cases[] = {
      {DbError::database(5, "database is locked"), true, false, false, false},
      {DbError::database(5, "DATABASE IS LOCKED"), true, false, false, false},
      {DbError::database(6, "database table is locked: tags"), true, false, false, false},
      {DbError::database(5, "server Busy right now"), true, false, false, false},
      {DbError::database(14, "unable to open database file"), false, true, false, false},
      {DbError::database(1, "cannot start a transaction within a transaction"), false, false, true, false},
      {DbError::database(11, "database disk image is malformed"), false, false, false, true},
      {DbError::database(26, "file is not a database"), false, false, false, true},
      {DbError::database(10, "disk I/O error"), false, false, false, true},
      {DbError::database(19, "UNIQUE constraint failed: tags.name"), false, false, false, false},
      {DbError::io(5, "Input/output error"), false, false, false, true},
      {DbError::protocol("Malformed packet"), false, false, false, true},
      {DbError::protocol("database is locked"), false, false, false, false},
      {DbError::pool_timed_out(), false, false, false, true},
      {DbError::pool_closed(), false, false, false, true},
      {DbError::worker_crashed(), false, false, false, false},
      {DbError::migration("malformed"), false, false, false, false},
      {DbError::decode("c", "malformed"), false, false, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.e.to_string());
    EXPECT_EQ(is_busy_or_locked_error(c.e), c.busy);
    EXPECT_EQ(is_unable_to_open_db_error(c.e), c.unable);
    EXPECT_EQ(is_nested_transaction_error(c.e), c.nested);
    EXPECT_EQ(is_fatal_db_error(c.e), c.fatal);
  }
}

TEST(DbErrorClasses, ParentFolderGuard) {
  auto logs = test::capture_logs();
  test::TempDir dir;
  auto gone = (dir.path() / "volume" / "data" / "db.sqlite").string();
  ensure_db_parent_dir(gone, false);
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "volume"));
  EXPECT_EQ(logs->count("likely unmounted volume"), 1u);
  ensure_db_parent_dir(gone, true);
  EXPECT_TRUE(std::filesystem::exists(dir.path() / "volume" / "data"));
  EXPECT_EQ(logs->count("db: created missing parent dir"), 1u);
  logs->clear();
  ensure_db_parent_dir(gone, false);
  ensure_db_parent_dir("db.sqlite", true);
  ensure_db_parent_dir("/nonexistent/:memory:", true);
  EXPECT_TRUE(logs->lines().empty());
  vistrel::log::install(nullptr);
}

}  // namespace
}  // namespace vistrel::db
