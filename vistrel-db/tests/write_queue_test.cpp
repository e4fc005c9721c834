// The write queue: batching, per-op savepoints, fatal errors, back-pressure, pause and
// resume, the drain on close and the recreation of a vanished file.
#include <random>
#include <thread>

#include "vistrel/db/testing/test_util.hpp"
#include "vistrel/testing/matchers.hpp"

using vistrel::testing::IsOk;

namespace vistrel::db {
namespace {

using namespace std::chrono_literals;
using test::exec;
using test::scalar;
using Reply = DbResult<WriteReply>;
using ReplyRx = runtime::oneshot::Receiver<Reply>;

WriteOp chunk(int n) { return InsertAudioChunk{fmt::format("/audio/{}.mp4", n), std::nullopt}; }

boost::asio::awaitable<std::vector<Reply>> await_all(std::vector<ReplyRx> rxs) {
  std::vector<Reply> out;
  for (auto& rx : rxs) {
    auto r = co_await rx.recv();
    out.push_back(r ? std::move(*r) : Reply(std::unexpected(DbError::pool_closed())));
  }
  co_return out;
}

class WriteQueue : public ::testing::Test {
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
  // Queues `op` without waiting; the reply arrives on the returned receiver.
  ReplyRx send(WriteOp op) {
    auto [tx, rx] = runtime::oneshot::channel<Reply>();
    auto q = db->write_queue();
    EXPECT_TRUE(q && q->try_send(PendingWrite{std::move(op), std::move(tx)}));
    return std::move(rx);
  }
  bool wait_for_log(std::string_view needle, std::size_t count = 1) {
    for (int i = 0; i < 500; ++i) {
      if (logs->count(needle) >= count) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }
  // Holds the write lock and parks the writer on a one-op batch, so that what is sent next
  // queues up; release() lets everything through.
  struct Plug {
    runtime::SemaphorePermit permit;
    ReplyRx reply;
  };
  Plug plug() {
    auto permit = rt->run(db->write_semaphore()->acquire());
    EXPECT_THAT(permit, IsOk());
    // A new line, not one left by an earlier plug in the same test.
    const std::size_t before = logs->count("write_queue: draining batch of 1 writes");
    auto rx = send(InsertAudioChunk{"/plug", std::nullopt});
    EXPECT_TRUE(wait_for_log("write_queue: draining batch of 1 writes", before + 1));
    return Plug{std::move(*permit), std::move(rx)};
  }
  std::vector<std::size_t> batch_sizes() {
    std::vector<std::size_t> out;
    for (auto& e : logs->find("write_queue: draining batch of ")) {
      out.push_back(std::stoul(e.text().substr(std::string_view("write_queue: draining batch of ").size())));
    }
    return out;
  }
  std::int64_t count(std::string_view sql) {
    auto c = test::open_raw(path, false);
    return scalar<std::int64_t>(c, sql);
  }

  test::TempDir dir;
  std::string path = dir.file("db.sqlite");
  std::shared_ptr<test::LogCapture> logs;
  std::unique_ptr<test::TestRuntime> rt;
  std::shared_ptr<DatabaseManager> db;
};

TEST_F(WriteQueue, QueuedRequestsRunInBatchesOf500InOrder) {
  open();
  auto p = plug();
  std::vector<ReplyRx> rxs;
  for (int i = 0; i < 1200; ++i) rxs.push_back(send(chunk(i)));
  p.permit.release();
  auto replies = rt->run(await_all(std::move(rxs)));
  ASSERT_EQ(replies.size(), 1200u);
  std::int64_t last = 0;
  for (auto& r : replies) {
    ASSERT_TRUE(r) << r.error().to_string();
    EXPECT_EQ(r->kind, WriteReply::Kind::Id);
    EXPECT_GT(r->id, last) << "replies follow submission order";
    last = r->id;
  }
  EXPECT_EQ(batch_sizes(), (std::vector<std::size_t>{1, 500, 500, 200}));
  EXPECT_EQ(count("SELECT COUNT(*) FROM audio_chunks"), 1201);
}

TEST_F(WriteQueue, AFailingOpLeavesNothingAndTheRestCommit) {
  open();
  auto setup = test::open_raw(path, false);
  exec(setup,
       "INSERT INTO audio_chunks (file_path) VALUES ('/a'), ('/b');"
       "INSERT INTO audio_transcriptions (audio_chunk_id, offset_index, timestamp, transcription) VALUES "
       "(1, 0, '2024-05-01T10:00:00+00:00', 'one'), (2, 0, '2024-05-01T10:00:00+00:00', 'two');"
       "CREATE TRIGGER block_second BEFORE DELETE ON audio_chunks WHEN OLD.id = 2 "
       "BEGIN SELECT RAISE(ABORT, 'blocked by test'); END;");
  auto p = plug();
  std::vector<ReplyRx> rxs;
  rxs.push_back(send(chunk(1)));
  rxs.push_back(send(ExecuteSql{"INSERT INTO audio_chunks (file_path, transcription_status) VALUES (?1, ?2)",
                                {std::string("/bad"), std::string("lost")}}));
  rxs.push_back(send(DeleteAudioChunks{{1, 2}}));
  rxs.push_back(send(chunk(2)));
  p.permit.release();
  auto r = rt->run(await_all(std::move(rxs)));
  ASSERT_THAT(r[0], IsOk());
  ASSERT_FALSE(r[1]);
  EXPECT_NE(r[1].error().message.find("CHECK constraint failed"), std::string::npos) << r[1].error().to_string();
  ASSERT_FALSE(r[2]);
  EXPECT_NE(r[2].error().message.find("blocked by test"), std::string::npos);
  ASSERT_THAT(r[3], IsOk());
  // The delete's first chunk and its transcription were undone with the op.
  EXPECT_EQ(count("SELECT COUNT(*) FROM audio_chunks WHERE id IN (1, 2)"), 2);
  EXPECT_EQ(count("SELECT COUNT(*) FROM audio_transcriptions"), 2);
  EXPECT_EQ(count("SELECT COUNT(*) FROM audio_chunks WHERE file_path = '/bad'"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM audio_chunks"), 5);
  EXPECT_EQ(batch_sizes(), (std::vector<std::size_t>{1, 4}));
  EXPECT_EQ(logs->count("write_queue: per-row error (continuing batch)"), 2u);
}

TEST_F(WriteQueue, FatalErrorRollsBackTheBatch) {
  auto cfg = test::test_config();
  cfg.write_pool_max = 1;
  open(cfg);
  // A test function that fails the way a broken disk does.
  auto add_fn = [](Connection& c) -> DbResult<void> {
    int rc = sqlite3_create_function(
        c.raw(), "fail_io", 0, SQLITE_UTF8, nullptr,
        [](sqlite3_context* ctx, int, sqlite3_value**) { sqlite3_result_error_code(ctx, SQLITE_IOERR); }, nullptr,
        nullptr);
    if (rc != SQLITE_OK) return std::unexpected(DbError::database(rc, "create_function"));
    return {};
  };
  ASSERT_TRUE(rt->run(db->write_pool()->with_connection(add_fn)));
  auto p = plug();
  std::vector<ReplyRx> rxs;
  rxs.push_back(send(chunk(1)));
  rxs.push_back(
      send(ExecuteSql{"INSERT INTO audio_chunks (file_path, transcription_status) VALUES ('/x', 'lost')", {}}));
  rxs.push_back(send(ExecuteSql{"SELECT fail_io()", {}}));
  rxs.push_back(send(chunk(4)));
  rxs.push_back(send(chunk(5)));
  p.permit.release();
  auto r = rt->run(await_all(std::move(rxs)));
  ASSERT_FALSE(r[0]);
  EXPECT_EQ(r[0].error().kind, DbErrorKind::worker_crashed);
  ASSERT_FALSE(r[1]);
  EXPECT_EQ(r[1].error().kind, DbErrorKind::database) << "an earlier failure keeps its own error";
  ASSERT_FALSE(r[2]);
  EXPECT_TRUE(is_fatal_db_error(r[2].error())) << r[2].error().to_string();
  for (int i : {3, 4}) {
    ASSERT_FALSE(r[i]);
    EXPECT_EQ(r[i].error().kind, DbErrorKind::worker_crashed);
  }
  EXPECT_EQ(count("SELECT COUNT(*) FROM audio_chunks"), 1) << "only the plug";
  EXPECT_EQ(logs->count("write_queue: fatal connection error during batch"), 1u);
  // The queue goes on.
  auto next = rt->run(db->submit(chunk(6)));
  EXPECT_TRUE(next) << next.error().to_string();
}

TEST_F(WriteQueue, AFailedOpReplaysTheBatchWithoutDuplicates) {
  open();
  // Fails at the last op too, so the undo must also cover the ops after the first failure.
  for (bool fail_last : {false, true}) {
    auto p = plug();
    std::vector<ReplyRx> rxs;
    std::vector<std::string> paths;
    const std::string tag = fail_last ? "last" : "mid";
    for (int i = 0; i < 6; ++i) {
      bool bad = fail_last ? i == 5 : i == 2;
      std::string file = fmt::format("/replay/{}/{}", tag, i);
      paths.push_back(bad ? std::string() : file);
      rxs.push_back(bad ? send(ExecuteSql{
                              "INSERT INTO audio_chunks (file_path, transcription_status) VALUES (?1, 'lost')", {file}})
                        : send(InsertAudioChunk{file, std::nullopt}));
    }
    p.permit.release();
    auto r = rt->run(await_all(std::move(rxs)));
    for (std::size_t i = 0; i < r.size(); ++i) {
      if (paths[i].empty()) {
        ASSERT_FALSE(r[i]) << tag;
        EXPECT_EQ(r[i].error().kind, DbErrorKind::database);
        continue;
      }
      ASSERT_TRUE(r[i]) << tag << " op " << i << ": " << r[i].error().to_string();
      // Each row exists once, and the reply carries the id it was stored under.
      EXPECT_EQ(count(fmt::format("SELECT COUNT(*) FROM audio_chunks WHERE file_path = '{}'", paths[i])), 1);
      EXPECT_EQ(count(fmt::format("SELECT id FROM audio_chunks WHERE file_path = '{}'", paths[i])), r[i]->id);
    }
    EXPECT_EQ(count(fmt::format("SELECT COUNT(*) FROM audio_chunks WHERE file_path LIKE '/replay/{}/%'", tag)), 5);
  }
  EXPECT_EQ(logs->count("running the batch again op by op"), 2u);
  EXPECT_EQ(logs->count("write_queue: per-row error (continuing batch)"), 2u);
}

TEST_F(WriteQueue, FatalErrorWithNoEarlierFailureCrashesTheWholeBatch) {
  auto cfg = test::test_config();
  cfg.write_pool_max = 1;
  open(cfg);
  auto add_fn = [](Connection& c) -> DbResult<void> {
    int rc = sqlite3_create_function(
        c.raw(), "fail_io", 0, SQLITE_UTF8, nullptr,
        [](sqlite3_context* ctx, int, sqlite3_value**) { sqlite3_result_error_code(ctx, SQLITE_IOERR); }, nullptr,
        nullptr);
    if (rc != SQLITE_OK) return std::unexpected(DbError::database(rc, "create_function"));
    return {};
  };
  ASSERT_TRUE(rt->run(db->write_pool()->with_connection(add_fn)));
  auto p = plug();
  std::vector<ReplyRx> rxs;
  rxs.push_back(send(chunk(1)));
  rxs.push_back(send(chunk(2)));
  rxs.push_back(send(ExecuteSql{"SELECT fail_io()", {}}));
  rxs.push_back(send(chunk(4)));
  p.permit.release();
  auto r = rt->run(await_all(std::move(rxs)));
  for (int i : {0, 1, 3}) {
    ASSERT_FALSE(r[i]);
    EXPECT_EQ(r[i].error().kind, DbErrorKind::worker_crashed);
  }
  ASSERT_FALSE(r[2]);
  EXPECT_TRUE(is_fatal_db_error(r[2].error())) << r[2].error().to_string();
  EXPECT_EQ(count("SELECT COUNT(*) FROM audio_chunks"), 1) << "only the plug";
  EXPECT_EQ(logs->count("write_queue: fatal connection error during batch"), 1u);
  EXPECT_EQ(logs->count("running the batch again op by op"), 0u);
}

TEST_F(WriteQueue, FullQueueHoldsSubmittersBack) {
  open();
  auto p = plug();
  std::vector<ReplyRx> rxs;
  for (std::size_t i = 0; i < kWriteQueueCapacity; ++i) rxs.push_back(send(chunk(static_cast<int>(i))));
  auto q = db->write_queue();
  auto [tx, rx] = runtime::oneshot::channel<Reply>();
  auto full = q->try_send(PendingWrite{chunk(-1), std::move(tx)});
  ASSERT_FALSE(full);
  EXPECT_EQ(full.error().kind, runtime::ErrorKind::full);
  auto waiting = rt->rt().spawn("submit", write_queue_submit(*q, chunk(-2)));
  q.reset();
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(waiting.is_finished()) << "a full queue holds the submitter back";
  p.permit.release();
  auto r = rt->run(waiting.join());
  ASSERT_TRUE(r && *r);
  auto all = rt->run(await_all(std::move(rxs)));
  EXPECT_EQ(all.size(), kWriteQueueCapacity);
}

TEST_F(WriteQueue, PauseHoldsTheBatchUntilResumeOrTimeout) {
  auto clock = std::make_shared<runtime::VirtualClock>();
  open(test::test_config(), clock);

  // No resume: the held batch goes after 120 s and the flag drops.
  write_queue_pause();
  auto timers = clock->pending_timers();
  auto a = rt->rt().spawn("submit", write_queue_submit(*db->write_queue(), chunk(1)));
  ASSERT_TRUE(wait_for_log("write_queue: paused for sleep, holding 1 writes"));
  ASSERT_TRUE(clock->wait_for_timers(timers + 1));
  clock->advance(119s);
  EXPECT_FALSE(a.is_finished());
  clock->advance(1s);
  auto ra = rt->run(a.join());
  ASSERT_TRUE(ra && *ra);
  EXPECT_EQ(logs->count("write_queue: pause timed out after 120s, auto-resuming"), 1u);
  EXPECT_FALSE(write_queue_paused());

  // A resume while nothing is held is kept: the next held batch goes at once.
  write_queue_resume();
  write_queue_pause();
  auto rb = rt->run(write_queue_submit(*db->write_queue(), chunk(2)));
  ASSERT_THAT(rb, IsOk());
  EXPECT_EQ(logs->count("write_queue: resumed after sleep, 1 pending"), 1u);

  // A resume while a batch is held releases it.
  auto c = rt->rt().spawn("submit", write_queue_submit(*db->write_queue(), chunk(3)));
  ASSERT_TRUE(wait_for_log("write_queue: paused for sleep, holding 1 writes", 3));
  write_queue_resume();
  auto rc = rt->run(c.join());
  ASSERT_TRUE(rc && *rc);
  EXPECT_EQ(logs->count("write_queue: resumed after sleep, 1 pending"), 2u);
  EXPECT_FALSE(write_queue_paused());
  EXPECT_EQ(logs->count("write_queue: pause requested (sleep)"), 2u);
  EXPECT_EQ(logs->count("write_queue: resume requested (wake)"), 2u);
}

TEST_F(WriteQueue, CloseDrainsWhatIsQueued) {
  open();
  auto p = plug();
  std::vector<ReplyRx> rxs;
  for (int i = 0; i < 50; ++i) rxs.push_back(send(chunk(i)));
  p.permit.release();
  auto closed = rt->run(db->close());
  EXPECT_TRUE(closed) << closed.error().to_string();
  auto replies = rt->run(await_all(std::move(rxs)));
  for (auto& r : replies) EXPECT_THAT(r, IsOk());
  EXPECT_EQ(count("SELECT COUNT(*) FROM audio_chunks"), 51);
  EXPECT_EQ(logs->count("write_queue: drain loop exited"), 1u);
  auto late = rt->run(db->submit(chunk(99)));
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().kind, DbErrorKind::pool_closed);
  auto late_tx = rt->run(ImmediateTx::begin(*db));
  ASSERT_FALSE(late_tx);
  EXPECT_EQ(late_tx.error().kind, DbErrorKind::pool_closed);
  // The file was checkpointed on close: the WAL is empty.
  std::error_code ec;
  auto wal = std::filesystem::file_size(path + "-wal", ec);
  EXPECT_TRUE(ec || wal == 0) << wal;
}

TEST_F(WriteQueue, WritersDoNotKeepEveryPageTheyWrote) {
  // The high tier's 64 MB page cache, written well past a writer's share, one frame a batch as
  // capture submits them.
  DbConfig cfg = test::test_config();
  cfg.cache_kb = 64000;
  open(cfg);
  std::mt19937 rng(5);
  auto words = [&] {
    std::string t;
    while (t.size() < 60000) t += fmt::format("w{} ", rng() % 200000);
    return t;
  };
  for (int i = 0; i < 400; ++i) {
    InsertSnapshotFrame f;
    f.device_name = "monitor_1";
    f.snapshot_path = "";
    f.timestamp = UtcTime{std::chrono::seconds(1'700'000'000 + i)};
    f.full_text = words();
    auto r = rt->run(db->submit(WriteOp(std::move(f))));
    ASSERT_TRUE(r) << r.error().to_string();
  }
  EXPECT_EQ(count("SELECT COUNT(*) FROM frames"), 400);
  const auto used = sqlite3_memory_used();
  EXPECT_LT(used, 20ll << 20) << "SQLite holds " << (used >> 20) << " MB";
}

TEST_F(WriteQueue, VanishedFileIsRecreatedWithItsSchema) {
  open();
  ASSERT_TRUE(rt->run(db->submit(chunk(1))));
  for (auto suffix : {"", "-wal", "-shm"}) std::filesystem::remove(path + suffix);
  // Connections already open keep the old file; a fresh one finds it gone.
  db->write_pool()->close_idle();
  auto r = rt->run(db->submit(chunk(2)));
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_EQ(logs->count("db_recovered=true"), 1u);
  EXPECT_EQ(logs->count("db: recreated empty database file"), 1u);
  auto c = test::open_raw(path, false);
  EXPECT_EQ(scalar<std::int64_t>(c, "SELECT COUNT(*) FROM _schema_migrations"), 93);
  EXPECT_EQ(scalar<std::int64_t>(c, "SELECT COUNT(*) FROM audio_chunks"), 1);
}

}  // namespace
}  // namespace vistrel::db
