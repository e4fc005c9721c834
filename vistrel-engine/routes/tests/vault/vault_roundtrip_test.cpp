// The vault routes through the real server and the engine's request layers, with a writer that
// adds a file and a row every 20 ms: lock quiesces it, the API closes while the vault migrates
// and while it is locked, wrong passwords back off, and an unlock brings everything back.
#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "vistrel/db/write_ops.hpp"
#include "vistrel/runtime/cancellation.hpp"
#include "vistrel/runtime/notify.hpp"
#include "vistrel/runtime/virtual_clock.hpp"
#include "vistrel/vault/manager.hpp"
#include "vistrel/vault/testing/vault_fixture.hpp"

#include "../route_harness.hpp"

namespace vistrel::engine::routes::test {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
namespace vt = vistrel::vault::testing;
using Step = boost::asio::awaitable<std::expected<void, std::string>>;

// Writes data/w<n>.txt and a frame row every 20 ms while started.
class Writer {
 public:
  Writer(std::shared_ptr<db::DatabaseManager> db, fs::path folder) : db_(std::move(db)), folder_(std::move(folder)) {}
  void start() {
    stop_ = runtime::CancellationToken();
    task_ = runtime::spawn("vault-test-writer", loop(db_, folder_, stop_, &written_));
  }
  Step stop_step() {
    stop_.cancel();
    (void)co_await task_.join();
    co_return std::expected<void, std::string>{};
  }
  Step start_step() {
    start();
    co_return std::expected<void, std::string>{};
  }
  int written() const { return written_.load(); }

 private:
  static boost::asio::awaitable<void> loop(std::shared_ptr<db::DatabaseManager> db, fs::path folder,
                                           runtime::CancellationToken stop, std::atomic<int>* written) {
    while (!stop.is_cancelled()) {
      const int n = written->load();
      vt::write_text(folder / fmt::format("w{}.txt", n), fmt::format("frame {}", n));
      db::InsertSnapshotFrame f;
      f.device_name = "monitor_1";
      f.snapshot_path = (folder / fmt::format("w{}.txt", n)).string();
      f.timestamp = std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());
      auto r = co_await db->submit(std::move(f));
      if (!r) ADD_FAILURE() << "a write while started failed: " << r.error().to_string();
      written->fetch_add(1);
      (void)co_await runtime::with_cancellation(stop, runtime::sleep_for(20ms));
    }
  }
  std::shared_ptr<db::DatabaseManager> db_;
  fs::path folder_;
  runtime::CancellationToken stop_;
  runtime::JoinHandle<void> task_;
  std::atomic<int> written_{0};
};

std::int64_t frames_in(const fs::path& db) {
  auto c = db::test::open_raw(db.string(), false);
  return db::test::scalar<std::int64_t>(c, "SELECT COUNT(*) FROM frames");
}

TEST(VaultHttpRoundtrip, LockQuiescesRefusesAndUnlockRestores) {
  auto clock = std::make_shared<runtime::VirtualClock>();
  auto gate = std::make_shared<runtime::Notify>();
  std::shared_ptr<vistrel::vault::VaultManager> vault;
  std::shared_ptr<Writer> writer;
  fs::path root;
  RouteHarness h(HarnessOptions{.seed = true, .tweak = [&](server::ApiServer& s) {
                                  root = fs::path(s.db->path()).parent_path();
                                  vault = vistrel::vault::VaultManager::create(root, vt::cheap_options(clock));
                                  auto db = s.db;
                                  vault->set_database(vistrel::vault::make_participant(
                                      "database",
                                      [db]() -> Step {
                                        auto r = co_await db->suspend();
                                        if (!r) co_return std::unexpected(r.error().to_string());
                                        co_return std::expected<void, std::string>{};
                                      },
                                      [db]() -> Step {
                                        auto r = co_await db->resume();
                                        if (!r) co_return std::unexpected(r.error().to_string());
                                        co_return std::expected<void, std::string>{};
                                      }));
                                  // Stopped last (registered first): holds the lock after the writer stopped.
                                  vault->add_participant(vistrel::vault::make_participant(
                                      "gate",
                                      [gate]() -> Step {
                                        co_await gate->notified();
                                        co_return std::expected<void, std::string>{};
                                      },
                                      nullptr));
                                  writer = std::make_shared<Writer>(db, root / "data");
                                  vault->add_participant(vistrel::vault::make_participant(
                                      "writer", [w = writer.get()]() { return w->stop_step(); },
                                      [w = writer.get()]() { return w->start_step(); }));
                                  s.vault_manager = vault;
                                }});
  h.fx().rt().rt().spawn("start-writer", [](Writer* w) -> boost::asio::awaitable<void> {
    w->start();
    co_return;
  }(writer.get()));
  std::this_thread::sleep_for(100ms);
  ASSERT_GT(writer->written(), 0);

  // Compared as JSON values: the response layers may reorder members.
  auto status = [&] { return nlohmann::json::parse(h.get("/vault/status").body); };
  EXPECT_EQ(h.post("/vault/setup", R"({"password":""})").body, R"({"error":"password must not be empty"})");
  auto not_string = h.post("/vault/setup", R"({"password":5})");
  EXPECT_EQ(not_string.status, 422);
  EXPECT_NE(not_string.body.find("a string"), std::string::npos) << not_string.body;
  ASSERT_EQ(h.post("/vault/setup", R"({"password":"pw"})").status, 200);
  EXPECT_EQ(h.post("/vault/setup", R"({"password":"pw"})").body, R"({"error":"vault already set up"})");
  auto lock_422 = h.post("/vault/lock", "[]");
  EXPECT_EQ(lock_422.status, 422);
  EXPECT_NE(lock_422.body.find("LockRequest"), std::string::npos) << lock_422.body;

  // Lock answers at once; while it migrates the API is closed with its own text.
  auto locked = h.post("/vault/lock", R"({"password":"pw"})");
  ASSERT_EQ(locked.status, 200) << locked.body;
  EXPECT_EQ(locked.body, R"({"success":true})");
  EXPECT_EQ(h.post("/vault/lock", R"({"password":"pw"})").body, R"({"error":"migration in progress"})");
  auto migrating = h.get("/search?q=alpha");
  EXPECT_EQ(migrating.status, 423);
  EXPECT_EQ(migrating.body, R"({"error":"vault migration in progress"})");
  EXPECT_TRUE(status()["state"].contains("migrating"));
  std::this_thread::sleep_for(100ms);  // the writer has stopped: nothing changes any more
  const int written_at_lock = writer->written();
  const auto media_before = vt::manifest(root / "data");
  std::this_thread::sleep_for(60ms);
  EXPECT_EQ(writer->written(), written_at_lock) << "the writer was stopped before anything was encrypted";
  gate->notify_one();

  for (int i = 0; i < 500 && status()["state"] != "locked"; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(status(), nlohmann::json::parse(R"({"state":"locked","set_up":true,"last_error":null})"));
  for (const auto& f : vistrel::vault::list_covered_files(root)) EXPECT_TRUE(vt::has_magic(f)) << f;
  auto refused = h.get("/search?q=alpha");
  EXPECT_EQ(refused.status, 423);
  EXPECT_EQ(refused.body, R"({"error":"vault is locked"})");
  EXPECT_EQ(h.get("/health?x=1").status, 200);

  for (int i = 0; i < 5; ++i) {
    auto wrong = h.post("/vault/unlock", R"({"password":"nope"})");
    EXPECT_EQ(wrong.status, 403) << i;
    EXPECT_EQ(wrong.body, R"({"error":"wrong password"})");
  }
  auto backoff = h.post("/vault/unlock", R"({"password":"pw"})");
  EXPECT_EQ(backoff.status, 429);
  EXPECT_EQ(backoff.body, R"({"error":"too many wrong passwords; try again in 1 s"})");
  EXPECT_EQ(status()["state"], "locked");
  clock->advance(1s);

  auto unlocked = h.post("/vault/unlock", R"({"password":"pw"})");
  ASSERT_EQ(unlocked.status, 200) << unlocked.body;
  for (int i = 0; i < 500 && status()["state"] != "unlocked"; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(status(), nlohmann::json::parse(R"({"state":"unlocked","set_up":true,"last_error":null})"));
  auto media_after = vt::manifest(root / "data");
  for (const auto& [name, content] : media_before) EXPECT_EQ(media_after[name], content) << name;
  EXPECT_GE(frames_in(root / "db.sqlite"), written_at_lock) << "the rows written before the lock are there";
  std::this_thread::sleep_for(150ms);
  EXPECT_GT(writer->written(), written_at_lock) << "the writer resumed";
  auto found = h.get("/search?q=alpha");
  EXPECT_EQ(found.status, 200) << found.body;
  EXPECT_NE(found.body.find("alpha report quarterly"), std::string::npos) << found.body;

  // Stop the writer before the harness closes the database.
  h.fx().run(writer->stop_step());
}

}  // namespace
}  // namespace vistrel::engine::routes::test
