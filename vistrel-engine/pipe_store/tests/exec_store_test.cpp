// The execution store over a real migrated database, and the in-memory fake against the same
// scenarios.
#include <atomic>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "vistrel/db/testing/test_util.hpp"
#include "vistrel/engine/pipe_store/sqlite_store.hpp"
#include "vistrel/pipes/testing/memory_execution_store.hpp"

namespace {

using namespace vistrel;
using namespace std::chrono_literals;
using pipes::PipeExecution;
using pipes::PipeExecutionStore;

struct WallClock {
  std::shared_ptr<std::atomic<std::int64_t>> ms =
      std::make_shared<std::atomic<std::int64_t>>(1'714'557'600'000);  // 2024-05-01T10:00:00Z
  pipes::PipeStoreClock fn() const {
    auto m = ms;
    return [m] { return std::chrono::system_clock::time_point(std::chrono::milliseconds(m->load())); };
  }
  void advance(std::chrono::milliseconds d) { *ms += d.count(); }
};

class ExecStore : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    if (GetParam()) {
      db = db::test::open_db(rt, dir.file("db.sqlite"));
      store = std::make_shared<engine::pipe_store::SqlitePipeExecutionStore>(db, clock.fn());
    } else {
      store = std::make_shared<pipes::testing::MemoryExecutionStore>(clock.fn());
    }
  }
  template <class T>
  T ok(boost::asio::awaitable<pipes::PipeStoreResult<T>> aw) {
    auto r = rt.run(std::move(aw));
    EXPECT_TRUE(r) << r.error().to_string();
    if constexpr (!std::is_void_v<T>) return r ? std::move(*r) : T{};
  }
  PipeExecution latest(const std::string& pipe) {
    auto rows = ok(store->list_executions(pipe, 1));
    if (rows.empty()) throw std::runtime_error("no row");
    return rows.front();
  }
  std::int64_t create(const std::string& pipe) {
    return ok(store->create_execution(pipe, "manual", "m", std::nullopt));
  }

  db::test::TempDir dir;
  db::test::TestRuntime rt;
  WallClock clock;
  std::shared_ptr<db::DatabaseManager> db;
  std::shared_ptr<PipeExecutionStore> store;
};

TEST_P(ExecStore, StatusMovesAndDuration) {
  const auto id = ok(store->create_execution("digest", "scheduled", "gpt", std::string("openai")));
  auto row = latest("digest");
  EXPECT_EQ(row.id, id);
  EXPECT_EQ(row.status, "queued");
  EXPECT_EQ(row.trigger_type, "scheduled");
  EXPECT_EQ(row.provider, "openai");
  EXPECT_EQ(row.started_at, "2024-05-01T10:00:00+00:00");
  EXPECT_FALSE(row.finished_at || row.duration_ms || row.pid || row.exit_code);
  EXPECT_EQ(row.stdout_text, "");
  EXPECT_EQ(row.stderr_text, "");

  clock.advance(1s);
  ok(store->mark_running(id, 4242u));
  ok(store->mark_running(id, std::nullopt));  // keeps the first pid
  row = latest("digest");
  EXPECT_EQ(row.status, "running");
  EXPECT_EQ(row.pid, 4242u);
  EXPECT_EQ(row.started_at, "2024-05-01T10:00:00+00:00");

  clock.advance(1500ms);  // 2.5 s after queueing
  ok(store->finish_execution(id, "completed", "out", "err", 0, std::nullopt, std::nullopt, std::string("/s.jsonl")));
  row = latest("digest");
  EXPECT_EQ(row.status, "completed");
  EXPECT_EQ(row.finished_at, "2024-05-01T10:00:02.500+00:00");
  ASSERT_TRUE(row.duration_ms);
  EXPECT_GE(*row.duration_ms, 2499);
  EXPECT_LE(*row.duration_ms, 2501);
  EXPECT_EQ(row.stdout_text, "out");
  EXPECT_EQ(row.exit_code, 0);
  EXPECT_EQ(row.session_path, "/s.jsonl");

  // A cancelled run stays cancelled when its task reports its end later; nor does it run again.
  const auto stopped = create("digest");
  ok(store->finish_execution(stopped, "cancelled", "", "", std::nullopt, std::string("cancelled"), std::nullopt,
                             std::nullopt));
  ok(store->finish_execution(stopped, "failed", "late", "", 1, std::string("crash"), std::string("boom"),
                             std::nullopt));
  ok(store->mark_running(stopped, 7u));
  row = latest("digest");
  EXPECT_EQ(row.status, "cancelled");
  EXPECT_EQ(row.error_type, "cancelled");
  EXPECT_EQ(row.stdout_text, "");
  EXPECT_FALSE(row.pid);

  // Unknown ids change nothing and succeed.
  ok(store->mark_running(999999, 1u));
  ok(store->finish_execution(999999, "completed", "", "", 0, std::nullopt, std::nullopt, std::nullopt));
}

TEST_P(ExecStore, InterruptedRowsAndPruning) {
  for (int i = 0; i < 120; ++i) create("busy");
  for (int i = 0; i < 10; ++i) create("quiet");
  const auto done = create("quiet");
  ok(store->finish_execution(done, "completed", "", "", 0, std::nullopt, std::nullopt, std::nullopt));
  const auto running = create("quiet");
  ok(store->mark_running(running, std::nullopt));

  vistrel::testing::ScopedLogCapture logs;
  rt.run(engine::pipe_store::recover_pipe_executions_at_startup(store));
  EXPECT_TRUE(logs->has(log::Level::info, "startup recovery: marked 131 orphaned executions as failed"))
      << logs->dump();
  EXPECT_TRUE(logs->has(log::Level::info, "pipe cleanup: deleted 70 old executions")) << logs->dump();

  auto busy = ok(store->list_executions("busy", 200));
  ASSERT_EQ(busy.size(), 50u);
  EXPECT_EQ(busy.front().id, 120);
  EXPECT_EQ(busy.back().id, 71);
  EXPECT_EQ(busy.front().status, "failed");
  EXPECT_EQ(busy.front().error_type, "interrupted");
  EXPECT_EQ(busy.front().error_message, "interrupted by system restart");
  EXPECT_TRUE(busy.front().finished_at);
  auto quiet = ok(store->list_executions("quiet", 200));
  ASSERT_EQ(quiet.size(), 12u);
  EXPECT_EQ(quiet[1].status, "completed");  // left alone

  logs->clear();
  rt.run(engine::pipe_store::recover_pipe_executions_at_startup(store));
  EXPECT_TRUE(logs->messages("vistrel_engine::pipe_store").empty()) << logs->dump();  // nothing to do, nothing said
  EXPECT_EQ(ok(store->prune_executions(5)), 52u);
}

TEST_P(ExecStore, SchedulerState) {
  EXPECT_EQ(ok(store->get_scheduler_state("p")), std::nullopt);
  std::optional<std::chrono::system_clock::time_point> success_at;
  for (std::uint32_t n = 1; n <= 3; ++n) {
    clock.advance(1s);
    ok(store->record_scheduler_run("p", false));
    auto st = ok(store->get_scheduler_state("p"));
    ASSERT_TRUE(st);
    EXPECT_EQ(st->consecutive_failures, n);
    EXPECT_EQ(st->last_success_at, std::nullopt);
  }
  clock.advance(1s);
  ok(store->record_scheduler_run("p", true));
  auto st = ok(store->get_scheduler_state("p"));
  ASSERT_TRUE(st && st->last_run_at && st->last_success_at);
  EXPECT_EQ(st->consecutive_failures, 0u);
  EXPECT_EQ(st->last_run_at, st->last_success_at);
  success_at = st->last_success_at;
  clock.advance(1s);
  ok(store->record_scheduler_run("p", false));
  st = ok(store->get_scheduler_state("p"));
  EXPECT_EQ(st->last_success_at, success_at);
  EXPECT_GT(*st->last_run_at, *success_at);
  ok(store->record_scheduler_run("q", true));
  auto all = ok(store->list_scheduler_states());
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all.at("p").consecutive_failures, 1u);
}

TEST_P(ExecStore, Listings) {
  EXPECT_TRUE(ok(store->list_recent_executions(5)).empty());
  for (int i = 0; i < 7; ++i) {
    const auto id = create("a");
    ok(store->finish_execution(id, "completed", "big output", "e", 0, std::nullopt, std::nullopt, std::nullopt));
  }
  create("b");
  auto a = ok(store->list_executions("a", 3));
  ASSERT_EQ(a.size(), 3u);
  EXPECT_GT(a[0].id, a[1].id);
  EXPECT_EQ(a[0].stdout_text, "big output");
  EXPECT_TRUE(ok(store->list_executions("a", 0)).empty());
  EXPECT_TRUE(ok(store->list_executions("never", 10)).empty());

  auto recent = ok(store->list_recent_executions(5));
  ASSERT_EQ(recent.size(), 2u);
  EXPECT_EQ(recent.at("a").size(), 5u);
  EXPECT_EQ(recent.at("b").size(), 1u);
  EXPECT_EQ(recent.at("a").front().id, a.front().id);
  for (const auto& e : recent.at("a")) {
    EXPECT_EQ(e.stdout_text, "");
    EXPECT_EQ(e.stderr_text, "");
    EXPECT_EQ(e.status, "completed");
  }
  EXPECT_FALSE(recent.contains("never"));
}

TEST_P(ExecStore, LargeOutputsAreCapped) {
  const auto id = create("loud");
  std::string out = "HEAD" + std::string(6u << 20, 'x') + "TAIL";
  const std::size_t original = out.size();
  ok(store->finish_execution(id, "completed", out, "small", 0, std::nullopt, std::nullopt, std::nullopt));
  auto row = latest("loud");
  const std::string marker = fmt::format("\n…[truncated {} bytes]…\n", original - pipes::kMaxExecutionOutputBytes);
  EXPECT_EQ(row.stdout_text.size(), pipes::kMaxExecutionOutputBytes + marker.size());
  EXPECT_TRUE(row.stdout_text.starts_with("HEADxxx"));
  EXPECT_TRUE(row.stdout_text.ends_with("xxxTAIL"));
  EXPECT_NE(row.stdout_text.find(marker), std::string::npos);
  EXPECT_EQ(row.stderr_text, "small");
}

INSTANTIATE_TEST_SUITE_P(Stores, ExecStore, ::testing::Values(true, false),
                         [](const auto& info) { return info.param ? "Sqlite" : "Memory"; });

TEST(ExecutionOutputCap, CutsOnCharacterBoundaries) {
  // "é" is two bytes; an odd start puts both halves' cut points inside a character.
  std::string text = "a";
  while (text.size() < (5u << 20)) text += "é";
  const auto capped = pipes::cap_execution_output(text);
  const auto at = capped.find("\n…[truncated ");
  ASSERT_NE(at, std::string::npos);
  const auto head = capped.substr(0, at);
  const auto tail = capped.substr(capped.find("]…\n") + std::string("]…\n").size());
  EXPECT_TRUE(head.size() % 2 == 1 && head.ends_with("é"));  // "a" + whole characters
  EXPECT_TRUE(tail.size() % 2 == 0 && tail.starts_with("é"));
  EXPECT_EQ(head.size() + tail.size() + std::stoull(capped.substr(at + std::string("\n…[truncated ").size())),
            text.size());
  EXPECT_EQ(pipes::cap_execution_output("short"), "short");
}

class SqliteOnly : public ::testing::Test {
 protected:
  db::test::TempDir dir;
  db::test::TestRuntime rt;
};

TEST_F(SqliteOnly, NullStartsBadTimesAndDatabaseErrors) {
  auto db = db::test::open_db(rt, dir.file("db.sqlite"));
  WallClock clock;
  engine::pipe_store::SqlitePipeExecutionStore store(db, clock.fn());
  // execute_queued reports the rows it changed.
  auto inserted = rt.run(db->execute_queued(
      "INSERT INTO pipe_executions (pipe_name, status, started_at) VALUES (?, 'running', NULL)", {std::string("n")}));
  ASSERT_TRUE(inserted);
  EXPECT_EQ(*inserted, 1);
  auto id = db::test::on_read(rt, db, [](db::Connection& c) {
    return db::query_one<std::int64_t>(c, "SELECT id FROM pipe_executions WHERE pipe_name = 'n'");
  });
  ASSERT_TRUE(id);
  ASSERT_TRUE(rt.run(store.finish_execution(*id, "failed", "", "", 1, std::nullopt, std::nullopt, std::nullopt)));
  auto rows = rt.run(store.list_executions("n", 1));
  ASSERT_TRUE(rows && rows->size() == 1);
  EXPECT_EQ(rows->front().duration_ms, 0);

  auto seeded = rt.run(db->execute_queued(
      "INSERT INTO pipe_scheduler_state (pipe_name, last_run_at, last_success_at, consecutive_failures) VALUES "
      "('odd', 'yesterday', 12345, 4), ('nulls', NULL, NULL, NULL)",
      {}));
  ASSERT_TRUE(seeded);
  EXPECT_EQ(*seeded, 2);
  auto odd = rt.run(store.get_scheduler_state("odd"));
  ASSERT_TRUE(odd && *odd);
  EXPECT_EQ(**odd, (pipes::PipeSchedulerState{std::nullopt, std::nullopt, 4}));
  auto nulls = rt.run(store.get_scheduler_state("nulls"));
  ASSERT_TRUE(nulls && *nulls);
  EXPECT_EQ((*nulls)->consecutive_failures, 0u);

  ASSERT_TRUE(rt.run(db->execute_queued("DROP TABLE pipe_scheduler_state", {})));
  auto broken = rt.run(store.get_scheduler_state("odd"));
  ASSERT_FALSE(broken);
  EXPECT_THAT(broken.error().message, ::testing::HasSubstr("no such table: pipe_scheduler_state"));
  EXPECT_EQ(broken.error().context, "get_scheduler_state");
  auto write = rt.run(store.record_scheduler_run("odd", true));
  ASSERT_FALSE(write);
  EXPECT_THAT(write.error().message, ::testing::HasSubstr("no such table"));

  ASSERT_TRUE(rt.run(db->close()));
  auto closed = rt.run(store.create_execution("p", "manual", "m", std::nullopt));
  ASSERT_FALSE(closed);
  EXPECT_EQ(closed.error().kind, pipes::PipeStoreErrorKind::closed);
}

}  // namespace
