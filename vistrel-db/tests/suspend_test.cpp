// Suspending the database for the vault: what was queued is written, the file is let go of
// (one file, no WAL), everything refuses at once meanwhile, and the same handles work again
// after resume.
#include <filesystem>
#include <thread>
#include <vector>

#include "vistrel/db/pool.hpp"
#include "vistrel/db/testing/test_util.hpp"
#include "vistrel/db/time.hpp"

namespace vistrel::db {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

InsertSnapshotFrame frame_op(int i) {
  InsertSnapshotFrame f;
  f.device_name = "monitor_1";
  f.snapshot_path = fmt::format("/snap{}.jpg", i);
  f.timestamp = parse_rfc3339("2024-05-01T10:00:00Z")->instant;
  return f;
}

std::int64_t frames_on_disk(const std::string& path) {
  auto c = test::open_raw(path, false);
  return test::scalar<std::int64_t>(c, "SELECT COUNT(*) FROM frames");
}

class DbSuspend : public ::testing::Test {
 protected:
  void TearDown() override {
    if (db) rt.run(db->close());
  }
  test::TempDir dir;
  std::string path = dir.file("db.sqlite");
  test::TestRuntime rt;
  std::shared_ptr<DatabaseManager> db;
};

TEST_F(DbSuspend, DrainsLetsGoRefusesAndResumesOnTheSameHandles) {
  db = test::open_db(rt, path);
  auto read_pool = db->read_pool();  // held like the secret store holds the write pool
  auto write_pool = db->write_pool();

  // Writes still in the queue when the suspend starts are written, not dropped.
  std::vector<runtime::JoinHandle<DbResult<WriteReply>>> pending;
  for (int i = 0; i < 50; ++i) pending.push_back(runtime::spawn(rt.rt().handle(), "w", db->submit(frame_op(i))));
  std::this_thread::sleep_for(20ms);  // all of them sent (or written)
  ASSERT_TRUE(rt.run(db->suspend()));
  for (auto& p : pending) {
    auto r = rt.run(p.join());
    ASSERT_TRUE(r);
    EXPECT_TRUE(*r) << r->error().to_string();
  }
  EXPECT_TRUE(db->is_suspended());
  EXPECT_FALSE(fs::exists(path + "-wal")) << "the WAL is folded back and removed";
  EXPECT_EQ(frames_on_disk(path), 50);

  struct Refusal {
    const char* what;
    DbResult<void> result;
  };
  auto to_void = [](auto r) -> DbResult<void> {
    if (!r) return std::unexpected(r.error());
    return {};
  };
  const Refusal refusals[] = {
      {"submit", to_void(rt.run(db->submit(frame_op(99))))},
      {"read acquire", to_void(rt.run(read_pool->acquire()))},
      {"write acquire", to_void(rt.run(write_pool->acquire()))},
      {"transaction", to_void(rt.run(ImmediateTx::begin(*db)))},
      {"checkpoint", to_void(rt.run(db->wal_checkpoint()))},
  };
  for (const auto& r : refusals) {
    ASSERT_FALSE(r.result) << r.what;
    EXPECT_EQ(r.result.error().kind, DbErrorKind::suspended) << r.what;
    EXPECT_EQ(r.result.error().to_string(), "database is closed while the vault is locked") << r.what;
  }
  ASSERT_TRUE(rt.run(db->suspend())) << "idempotent";

  // The file may be replaced while suspended (the vault rewrites it in place).
  fs::rename(path, path + ".moved");
  fs::rename(path + ".moved", path);
  ASSERT_TRUE(rt.run(db->resume()));
  EXPECT_FALSE(db->is_suspended());
  ASSERT_TRUE(rt.run(db->submit(frame_op(100))));
  auto n = rt.run(read_pool->with_connection(
      [](Connection& c) { return query_one<std::int64_t>(c, "SELECT COUNT(*) FROM frames"); }));
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 51);
  EXPECT_TRUE(rt.run(write_pool->acquire())) << "the handle taken before the suspend works again";
}

TEST_F(DbSuspend, ALeaseHeldPastTheWaitAbortsTheSuspendAndLeavesTheDatabaseOpen) {
  auto cfg = test::test_config();
  cfg.suspend_lease_wait = 100ms;
  db = test::open_db(rt, path, cfg);
  auto lease = rt.run(db->read_pool()->acquire());
  ASSERT_TRUE(lease);
  auto r = rt.run(db->suspend());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, DbErrorKind::pool_timed_out);
  EXPECT_FALSE(db->is_suspended());
  lease->release();
  EXPECT_TRUE(rt.run(db->submit(frame_op(1)))) << "the writer was restarted";
  EXPECT_TRUE(rt.run(db->suspend())) << "succeeds once the lease is back";
}

TEST_F(DbSuspend, CreatedSuspendedOpensNothingUntilResume) {
  db = DatabaseManager::create_suspended(path, test::test_config());
  EXPECT_FALSE(fs::exists(path));
  auto q = rt.run(db->submit(frame_op(1)));
  ASSERT_FALSE(q);
  EXPECT_EQ(q.error().kind, DbErrorKind::suspended);
  ASSERT_TRUE(rt.run(db->resume()));
  ASSERT_TRUE(rt.run(db->submit(frame_op(1))));
  EXPECT_EQ(frames_on_disk(path), 1);

  // A manager closed while suspended closes without touching the file.
  ASSERT_TRUE(rt.run(db->suspend()));
  EXPECT_TRUE(rt.run(db->close()));
  EXPECT_TRUE(db->is_closed());
  db.reset();
}

}  // namespace
}  // namespace vistrel::db
