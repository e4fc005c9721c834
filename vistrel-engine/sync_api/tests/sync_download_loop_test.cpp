// The download loop on a virtual clock against the fake cloud, importing into a real database:
// its windows and pages, the held window of a failing blob, the back-off, the manifest hooks and
// their switches, the vault's gate and the stop.
#include <atomic>
#include <fstream>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "vistrel/db/testing/test_util.hpp"
#include "vistrel/db/time.hpp"
#include "vistrel/engine/sync_api/download.hpp"
#include "vistrel/engine/sync_provider/provider.hpp"
#include "vistrel/runtime/virtual_clock.hpp"
#include "vistrel/sync/chunk.hpp"
#include "vistrel/sync/testing/fake_cloud.hpp"
#include "vistrel/sync/testing/sync_test_support.hpp"
#include "vistrel/testing/eventually.hpp"
#include "vistrel/testing/log_capture.hpp"
#include "vistrel/testing/temp_dir.hpp"
#include "vistrel/vault/key.hpp"

namespace vistrel::engine::sync_api {
namespace {

using namespace std::chrono_literals;
using db::UtcTime;
using sync::testing::FakeCloud;
using vistrel::testing::eventually;
using vistrel::testing::ScopedLogCapture;

constexpr std::string_view kToken = "tok-download-loop";

std::string ts(UtcTime t) { return db::format_db_timestamp(t); }

boost::asio::awaitable<void> install(std::shared_ptr<sync::SyncManager> m, vault::Key32 master) {
  co_await m->install_keys(sync::sync_derive_subkeys(master, 1));
}

boost::asio::awaitable<std::expected<sync::UploadResult, sync::SyncError>> put(std::shared_ptr<sync::SyncManager> m,
                                                                               std::string bytes, std::string start,
                                                                               std::string end) {
  const sync::Bytes data(bytes.begin(), bytes.end());
  co_return co_await m->upload(data, sync::BlobType::ocr, std::move(start), std::move(end), std::nullopt);
}

boost::asio::awaitable<std::optional<std::string>> read_cell(std::shared_ptr<TextCell> cell) {
  co_return *co_await cell->read();
}

// One frame with its OCR text at `at`.
std::string chunk_at(std::string machine, UtcTime at, std::string text, std::uint32_t schema = 2) {
  sync::SyncChunk c;
  c.schema_version = schema;
  c.machine_id = std::move(machine);
  c.time_start = ts(at);
  c.time_end = ts(at);
  sync::FrameRecord f{sync::new_sync_id(), ts(at), 0, "Notes", "Day", std::nullopt, "display-1", std::nullopt};
  c.ocr_records.push_back({sync::new_sync_id(), f.sync_id, std::move(text), true, std::nullopt, std::nullopt});
  c.frames.push_back(std::move(f));
  return sync::write_sync_chunk(c);
}

class DownloadLoop : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto master = vault::Key32::random();
    rt_.run(install(a_, master));
    rt_.run(install(b_, master));
    db_ = db::test::open_db(rt_, (dir_.path() / "db.sqlite").string());
    // The database keeps timers of its own (a day away): the loop's wait is the one beyond them.
    (void)clock_->wait_for_timers(1, 2s);
    baseline_ = clock_->pending_timers();
  }
  void TearDown() override {
    stop_.cancel();
    if (loop_) rt_.run(loop_.join());
    rt_.run(db_->close());
  }

  void start(std::optional<std::uint64_t> interval = 300) {
    DownloadLoopInputs in;
    in.interval_secs = interval;
    in.machine_id = "machine-b";
    in.data_dir = dir_.path();
    in.last_download_at = cell_;
    in.manager = b_;
    in.provider = std::make_shared<sync_provider::EngineSyncProvider>("machine-b", db_);
    in.db = db_;
    in.stop = stop_;
    in.pause = gate_;
    auto counter = [](std::atomic<int>& n, std::string* seen) -> BackgroundSync {
      return [&n, seen](const BackgroundSyncContext& ctx) -> boost::asio::awaitable<void> {
        *seen = ctx.machine_id;
        ++n;
        co_return;
      };
    };
    in.background.pipes = counter(pipes_, &hook_machine_);
    in.background.memories = counter(memories_, &hook_machine_);
    in.background.connections = counter(connections_, &hook_machine_);
    loop_ = rt_.rt().spawn("download-loop", sync_download_loop(std::move(in)));
  }

  std::string upload(std::string bytes, UtcTime start, UtcTime end) {
    auto r = rt_.run(put(a_, std::move(bytes), ts(start), ts(end)));
    if (!r) throw std::runtime_error(r.error().to_string());
    return r->blob_id;
  }
  // The loop's next wait, once it has reached it.
  runtime::Duration next_wait() {
    EXPECT_TRUE(clock_->wait_for_timers(baseline_ + 1, 20s));
    auto d = clock_->next_deadline();
    return d ? *d - clock_->now() : runtime::Duration::max();
  }
  // Lets the wait pass; the pass runs, and the loop waits again.
  void advance(runtime::Duration expected) {
    ASSERT_EQ(next_wait(), expected);
    clock_->advance(expected);
    ASSERT_TRUE(clock_->wait_for_timers(baseline_ + 1, 20s)) << logs_->dump();
  }
  UtcTime sys_now() const { return std::chrono::time_point_cast<UtcTime::duration>(clock_->system_now()); }
  std::vector<nlohmann::json> download_bodies() const {
    std::vector<nlohmann::json> out;
    for (const auto& r : cloud_->requests())
      if (r.path == "/api/sync/download") out.push_back(nlohmann::json::parse(r.body));
    return out;
  }
  std::optional<std::string> cell() { return rt_.run(read_cell(cell_)); }
  std::int64_t imported_frames() {
    auto raw = db::test::open_raw((dir_.path() / "db.sqlite").string(), true);
    return db::test::scalar<std::int64_t>(raw, "SELECT COUNT(*) FROM frames WHERE machine_id = 'machine-a'");
  }

  vistrel::testing::TempDir dir_;
  std::shared_ptr<runtime::VirtualClock> clock_ = std::make_shared<runtime::VirtualClock>();
  db::test::TestRuntime rt_{clock_};
  std::unique_ptr<FakeCloud> cloud_ = FakeCloud::start();
  std::shared_ptr<sync::SyncManager> a_ = sync::testing::manager_for(*cloud_, std::string(kToken), "machine-a");
  std::shared_ptr<sync::SyncManager> b_ = sync::testing::manager_for(*cloud_, std::string(kToken), "machine-b");
  std::shared_ptr<db::DatabaseManager> db_;
  std::shared_ptr<TextCell> cell_ = std::make_shared<TextCell>();
  runtime::CancellationToken stop_;
  std::shared_ptr<PauseGate> gate_ = std::make_shared<PauseGate>();
  std::atomic<int> pipes_{0}, memories_{0}, connections_{0};
  std::string hook_machine_;
  runtime::JoinHandle<void> loop_;
  std::size_t baseline_ = 0;
  ScopedLogCapture logs_{{.min_level = log::Level::info, .target_prefix = "vistrel_engine"}};
};

TEST_F(DownloadLoop, FirstWindowIsADayThenEachStartsAtThePreviousPassStart) {
  const UtcTime t0 = sys_now();
  upload(chunk_at("machine-a", t0 - 1h, "quokka minutes"), t0 - 1h, t0 - 1h);
  upload(chunk_at("machine-b", t0 - 2h, "own words"), t0 - 2h, t0 - 2h);
  upload(chunk_at("machine-a", t0 - 3h, "from the future", 3), t0 - 3h, t0 - 3h);
  start();
  advance(30s);
  const UtcTime first = t0 + 30s;
  EXPECT_EQ(cell(), ts(first));
  EXPECT_EQ(imported_frames(), 1);
  EXPECT_TRUE(logs_->has(log::Level::info, "sync download: imported 2 records, skipped 1 own + 1 schema"))
      << logs_->dump();
  EXPECT_TRUE(
      logs_->has(log::Level::warn, "sync download: skipping chunk with schema_version 3 (local: 2), update your app"));
  advance(300s);
  auto bodies = download_bodies();
  ASSERT_EQ(bodies.size(), 2u);
  EXPECT_EQ(bodies[0]["time_range"]["start"], ts(first - 24h));
  EXPECT_EQ(bodies[0]["time_range"]["end"], ts(first));
  EXPECT_EQ(bodies[0]["blob_types"], nlohmann::json({"ocr", "transcripts", "accessibility", "input"}));
  EXPECT_EQ(bodies[0]["limit"], 100);
  EXPECT_EQ(bodies[1]["time_range"]["start"], ts(first));
  EXPECT_EQ(bodies[1]["time_range"]["end"], ts(first + 300s));
  EXPECT_EQ(cell(), ts(first + 300s));
  EXPECT_TRUE(logs_->has(log::Level::info, "sync download: no new blobs from other devices"));
  EXPECT_EQ(imported_frames(), 1) << "imports are idempotent by sync id";
}

TEST_F(DownloadLoop, FailuresBackOffToTheCeilingAndOneSuccessResetsThePause) {
  cloud_->set_unauthorized(true);
  start();
  next_wait();
  clock_->advance(30s);
  for (auto expected : {300s, 300s, 600s, 1200s, 1800s, 1800s}) advance(expected);
  // Failures 3 to 7 (the last pass above failed too) each announce their pause.
  EXPECT_EQ(logs_->count(log::Level::warn, "backing off"), 5u) << logs_->dump();
  EXPECT_TRUE(logs_->has(log::Level::warn, "sync download: 3 consecutive failures, backing off to 600s"));
  EXPECT_TRUE(logs_->has(log::Level::warn, "sync download: failed (attempt 1): authentication failed: unauthorized"));
  EXPECT_FALSE(cell()) << "a failed download leaves last_download_at";
  cloud_->set_unauthorized(false);
  clock_->advance(1800s);
  EXPECT_EQ(next_wait(), 300s) << "an empty success brings the pause back to the period";
  EXPECT_TRUE(logs_->has(log::Level::info, "sync download: no new blobs from other devices"));
  EXPECT_TRUE(cell());
}

TEST_F(DownloadLoop, AWindowOfManyPagesIsImportedInOnePass) {
  const UtcTime t0 = sys_now();
  for (int i = 0; i < 250; ++i) {
    const UtcTime at = t0 - 2h + std::chrono::seconds(i);
    upload(chunk_at("machine-a", at, fmt::format("page note {}", i)), at, at);
  }
  start();
  advance(30s);
  EXPECT_EQ(imported_frames(), 250);
  const auto bodies = download_bodies();
  ASSERT_EQ(bodies.size(), 3u) << "100, then 99 and 51 new ones";
  // Each next page ends at the oldest time_end of the one before.
  EXPECT_EQ(bodies[1]["time_range"]["end"], ts(t0 - 2h + 150s));
  EXPECT_EQ(bodies[2]["time_range"]["end"], ts(t0 - 2h + 51s));
  EXPECT_EQ(cell(), ts(t0 + 30s));
}

// A blob that cannot be opened, and one that opens but is no chunk.
class HeldWindow : public DownloadLoop, public ::testing::WithParamInterface<bool> {};

TEST_P(HeldWindow, AFailingBlobHoldsTheWindowUntilItIsGivenUpAfterThreePasses) {
  const bool corrupt = GetParam();
  const UtcTime t0 = sys_now();
  const UtcTime bad_start = t0 - 5h;
  const auto bad = upload(corrupt ? chunk_at("machine-a", bad_start, "lost words") : std::string("not a chunk"),
                          bad_start, bad_start + 1s);
  if (corrupt) cloud_->corrupt_blob(bad);
  upload(chunk_at("machine-a", t0 - 1h, "kept words"), t0 - 1h, t0 - 1h);
  start();
  advance(30s);
  EXPECT_EQ(imported_frames(), 1) << "the good blob is not held back";
  EXPECT_EQ(cell(), ts(bad_start)) << "the window moves only to the failed blob";
  advance(300s);
  EXPECT_EQ(download_bodies().back()["time_range"]["start"], ts(bad_start));
  EXPECT_EQ(cell(), ts(bad_start));
  EXPECT_EQ(logs_->count(log::Level::error, "giving up"), 0u);
  advance(300s);
  const auto given_up =
      logs_->find(log::Level::error, fmt::format("sync download: giving up on blob {} after 3 passes: ", bad));
  ASSERT_EQ(given_up.size(), 1u) << logs_->dump();
  EXPECT_NE(given_up[0].message.find(corrupt ? "crypto error: decryption failed" : "serialization error"),
            std::string::npos)
      << given_up[0].message;
  const UtcTime third = t0 + 630s;
  EXPECT_EQ(cell(), ts(third)) << "a dropped blob holds nothing";
  advance(300s);
  EXPECT_EQ(download_bodies().back()["time_range"]["start"], ts(third));
  EXPECT_EQ(logs_->count(log::Level::error, "giving up"), 1u);
}

INSTANTIATE_TEST_SUITE_P(Faults, HeldWindow, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "Corrupt" : "NotAChunk"; });

TEST_F(DownloadLoop, ManifestHooksRunByTheirSwitchesAfterEveryPassFailedOrNot) {
  std::ofstream(dir_.path() / "store.bin")
      << R"({"settings":{"pipeSyncEnabled":true,"memoriesSyncEnabled":"true","connectionsSyncEnabled":true}})";
  cloud_->set_unauthorized(true);
  start();
  advance(30s);
  EXPECT_EQ(pipes_, 1) << "after a failed download too";
  cloud_->set_unauthorized(false);
  advance(300s);
  EXPECT_EQ(pipes_, 2);
  EXPECT_EQ(connections_, 2);
  EXPECT_EQ(memories_, 0) << "the text \"true\" is no switch";
  EXPECT_EQ(hook_machine_, "machine-b");
}

TEST_F(DownloadLoop, TheVaultGateHoldsPassesAndTheStopEndsTheLoopAtItsWait) {
  gate_->set_paused(true);
  start();
  next_wait();
  clock_->advance(30s);
  ASSERT_TRUE(eventually([&] { return logs_->contains("sync download: paused while the vault is locked"); }));
  EXPECT_TRUE(download_bodies().empty());
  gate_->set_paused(false);
  ASSERT_TRUE(clock_->wait_for_timers(baseline_ + 1, 20s));
  EXPECT_EQ(download_bodies().size(), 1u);
  gate_->set_paused(true);
  clock_->advance(300s);
  ASSERT_TRUE(eventually([&] { return logs_->count("paused while the vault is locked") == 2; }));
  stop_.cancel();
  rt_.run(loop_.join());
  EXPECT_TRUE(logs_->has(log::Level::info, "sync download: loop stopped"));
  EXPECT_EQ(download_bodies().size(), 1u);
}

TEST(DownloadBackoff, DoublesFromTheThirdFailureUpToTheCeiling) {
  struct Row {
    std::chrono::seconds period;
    std::uint32_t failures;
    std::chrono::seconds wait;
  };
  const Row rows[] = {{300s, 0, 300s},
                      {300s, 2, 300s},
                      {300s, 3, 600s},
                      {300s, 4, 1200s},
                      {300s, 5, 1800s},
                      {300s, 40, 1800s},
                      {3600s, 1, 3600s},
                      {3600s, 3, 1800s},
                      {1s, 5, 8s},
                      {1s, 9, 8s},
                      {std::chrono::seconds(INT64_MAX / 2), 3, 1800s}};
  for (const auto& r : rows)
    EXPECT_EQ(download_backoff(r.period, r.failures), r.wait) << r.period.count() << "s x" << r.failures;
}

TEST(ReadSyncSwitch, OnlyTheJsonValueTrueTurnsASwitchOn) {
  vistrel::testing::TempDir dir;
  struct Row {
    const char* store;  // nullptr: no file
    bool on;
  };
  const Row rows[] = {
      {nullptr, false},
      {R"({"settings":{"memoriesSyncEnabled":true}})", true},
      {R"({"settings":{"memoriesSyncEnabled":false}})", false},
      {R"({"settings":{"memoriesSyncEnabled":"true"}})", false},
      {R"({"settings":{"memoriesSyncEnabled":1}})", false},
      {R"({"settings":{}})", false},
      {R"({"settings":true})", false},
      {R"({"memoriesSyncEnabled":true})", false},
      {R"([{"settings":{"memoriesSyncEnabled":true}}])", false},
      {"VLSTORE1\x01\x02 sealed bytes", false},
      {R"({"settings":{"memoriesSyncEnabled":true}} trailing)", false},
  };
  for (const auto& r : rows) {
    std::filesystem::remove(dir.path() / "store.bin");
    if (r.store) std::ofstream(dir.path() / "store.bin") << r.store;
    EXPECT_EQ(read_sync_switch(dir.path(), "memoriesSyncEnabled"), r.on) << (r.store ? r.store : "(none)");
  }
}

}  // namespace
}  // namespace vistrel::engine::sync_api
