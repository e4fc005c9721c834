// Snapshot compaction inside `record`: a shutdown or a vault lock in the middle of a batch leaves
// no encoder, partial chunk or chunk row and keeps every JPEG; an unlock starts the worker again,
// which then compacts the frames. The command runs in this process; SIGUSR2 ends it.
#include <atomic>
#include <csignal>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>
#include <sqlite3.h>

#include "vistrel/db/manager.hpp"
#include "vistrel/db/write_ops.hpp"
#include "vistrel/engine/record/record.hpp"
#include "vistrel/engine/server/app_state.hpp"
#include "vistrel/engine/snapshot_compaction/worker.hpp"
#include "vistrel/engine/video_utils/image.hpp"
#include "vistrel/runtime/runtime.hpp"
#include "vistrel/vault/manager.hpp"

#include "record_support.hpp"

namespace vistrel::engine::record {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using boost::asio::awaitable;

constexpr std::string_view kPassword = "correct horse";
constexpr int kFrames = 20;

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

bool have_libx265() {
  std::string out;
  if (FILE* p = ::popen("ffmpeg -hide_banner -encoders 2>/dev/null", "r")) {
    char buf[4096];
    while (std::size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
    ::pclose(p);
  }
  return out.find("libx265") != std::string::npos;
}

template <class F>
bool eventually(F done, std::chrono::milliseconds limit = 40s) {
  for (auto end = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < end;) {
    if (done()) return true;
    std::this_thread::sleep_for(20ms);
  }
  return done();
}

class RecordCompaction : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!have_libx265()) GTEST_SKIP() << "ffmpeg -encoders lists no libx265";
    std::signal(SIGPIPE, SIG_IGN);  // as the engine's entry does
    runtime::RuntimeOptions o;
    o.worker_threads = 4;
    rt = std::move(*runtime::Runtime::create(std::move(o)));
    env = core::map_env_reader({{"HOME", dir.path().string()},
                                {"VISTREL_ANALYTICS_ID", ""},
                                {"VISTREL_NO_UPDATE_CHECK", "1"},
                                {"VISTREL_POWER_SOURCE", "fixed:ac:nominal"}});
    snaps = dir.path() / "data" / "snapshots";
    fs::create_directories(snaps);
    add_frames();
  }
  void TearDown() override {
    if (thread.joinable()) {
      ::kill(::getpid(), SIGUSR2);
      thread.join();
    }
  }

  // Old enough for the shipped minimum age; one colour each.
  void add_frames() {
    auto added = rt->block_on([this]() -> awaitable<bool> {
      db::DbConfig config;
      auto db = co_await db::DatabaseManager::open((dir.path() / "db.sqlite").string(), std::move(config));
      if (!db) co_return false;
      const db::UtcTime first(std::chrono::sys_days(std::chrono::year(2024) / 5 / 1) + 10h);
      for (int i = 0; i < kFrames; ++i) {
        video_utils::RgbaImage img{64, 48, std::vector<std::uint8_t>(64 * 48 * 4, 255)};
        for (std::size_t p = 0; p < 64 * 48; ++p) {
          img.pixels[p * 4] = static_cast<std::uint8_t>(i * 12);
          img.pixels[p * 4 + 1] = static_cast<std::uint8_t>(255 - i * 12);
        }
        const fs::path path = snaps / fmt::format("snap_{:03}.jpg", i);
        std::ofstream(path, std::ios::binary) << *video_utils::encode_jpeg(img, 90);
        jpegs.push_back(path);
        db::InsertSnapshotFrame f;
        f.device_name = "monitor_1";
        f.snapshot_path = path.string();
        f.timestamp = first + std::chrono::seconds(i);
        db::WriteOp op{std::move(f)};
        auto r = co_await (*db)->submit(std::move(op));
        if (!r) co_return false;
      }
      (void)co_await (*db)->close();
      co_return true;
    }());
    ASSERT_TRUE(added && *added);
  }

  void setup_vault() {
    auto vault_mgr = vault::VaultManager::create(dir.path());
    auto set = rt->block_on(vault_mgr->setup(std::string(kPassword)));
    ASSERT_TRUE(set && *set);
  }

  void start() {
    cli::RecordArgs args;
    args.data_dir = dir.path().string();
    args.port = test::free_port();
    args.disable_audio = true;
    args.disable_vision = true;
    args.disable_telemetry = true;
    args.retention_days = 0;
    RecordDeps deps;
    deps.env = env;
    deps.permissions = PermissionProbe::scripted({PermissionState{}});
    deps.write_stderr = [](std::string_view) {};
    deps.stop_signals = {SIGUSR2};
    // No start delay and a slow feed, so that a batch is under way when the test acts; the
    // minimum age and everything else stay as shipped.
    deps.compaction_config = [this](snapshot_compaction::WorkerConfig& c) {
      ++starts;
      c.start_delay = 0s;
      c.batch.feed_pause = 150ms;
    };
    deps.serving_state = [this](const std::shared_ptr<server::AppState>& st) {
      std::lock_guard lk(mu);
      state = st;
    };
    thread = std::thread([this, args = std::move(args), deps = std::move(deps)]() mutable {
      auto r = rt->block_on(run_record(std::move(args), cli::RecordExplicitFlags{}, dir.path(), std::move(deps)));
      ended_ok = r && *r;
    });
  }
  void stop() {
    ::kill(::getpid(), SIGUSR2);
    thread.join();
  }

  std::shared_ptr<server::AppState> serving() {
    std::lock_guard lk(mu);
    return state;
  }

  // Live encoders of ours: processes whose command line names the snapshot folder and libx265.
  std::size_t encoders() const {
    std::size_t n = 0;
    for (const auto& e : fs::directory_iterator("/proc")) {
      const std::string name = e.path().filename().string();
      if (name.find_first_not_of("0123456789") != std::string::npos) continue;
      const std::string stat = slurp(e.path() / "stat");
      const auto close = stat.rfind(')');
      if (close == std::string::npos || stat.substr(close + 2, 1) == "Z") continue;
      const std::string cmdline = slurp(e.path() / "cmdline");
      if (cmdline.find(snaps.string()) != std::string::npos && cmdline.find("libx265") != std::string::npos) ++n;
    }
    return n;
  }
  std::vector<fs::path> chunks() const {
    std::vector<fs::path> out;
    for (const auto& e : fs::recursive_directory_iterator(dir.path() / "data"))
      if (e.path().extension() == ".mp4") out.push_back(e.path());
    return out;
  }
  std::vector<std::vector<std::string>> rows(const std::string& sql) const {
    sqlite3* h = nullptr;
    std::vector<std::vector<std::string>> out;
    if (sqlite3_open_v2((dir.path() / "db.sqlite").c_str(), &h, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
      sqlite3_close(h);
      return out;
    }
    sqlite3_busy_timeout(h, 5000);
    sqlite3_stmt* st = nullptr;
    sqlite3_prepare_v2(h, sql.c_str(), -1, &st, nullptr);
    while (st && sqlite3_step(st) == SQLITE_ROW) {
      std::vector<std::string> row;
      for (int c = 0; c < sqlite3_column_count(st); ++c) {
        auto t = sqlite3_column_text(st, c);
        row.push_back(t ? reinterpret_cast<const char*>(t) : "NULL");
      }
      out.push_back(std::move(row));
    }
    sqlite3_finalize(st);
    sqlite3_close(h);
    return out;
  }
  std::string log_text() const {
    std::string all;
    for (const auto& e : fs::directory_iterator(dir.path()))
      if (e.path().extension() == ".log") all += slurp(e.path());
    return all;
  }
  // Nothing of an abandoned batch is left, and every frame still has its JPEG.
  void expect_batch_abandoned() {
    EXPECT_EQ(encoders(), 0u);
    EXPECT_TRUE(chunks().empty());
    for (const auto& p : jpegs) EXPECT_TRUE(fs::exists(p)) << p;
  }
  void expect_frames_untouched() {
    EXPECT_TRUE(rows("SELECT id FROM video_chunks").empty());
    EXPECT_EQ(rows("SELECT id FROM frames WHERE snapshot_path IS NOT NULL AND video_chunk_id IS NULL").size(),
              std::size_t(kFrames));
  }

  test::TempDir dir;
  std::unique_ptr<runtime::Runtime> rt;
  core::EnvReader env;
  fs::path snaps;
  std::vector<fs::path> jpegs;
  std::atomic<int> starts{0};
  std::thread thread;
  std::mutex mu;
  std::shared_ptr<server::AppState> state;
  std::atomic<bool> ended_ok{false};
};

TEST_F(RecordCompaction, ShutdownMidBatchLeavesNothingAndComesBeforeTheDatabaseCloses) {
  start();
  ASSERT_TRUE(eventually([&] { return encoders() == 1; })) << log_text();
  stop();
  EXPECT_TRUE(ended_ok);
  EXPECT_EQ(starts.load(), 1);
  expect_batch_abandoned();
  expect_frames_untouched();
  const std::string text = log_text();
  const auto worker_end = text.find("snapshot compaction worker shutting down");
  const auto closed = text.find("shutdown complete");
  ASSERT_NE(worker_end, std::string::npos) << text;
  ASSERT_NE(closed, std::string::npos) << text;
  EXPECT_LT(worker_end, closed);
  EXPECT_EQ(text.find("snapshot compaction cycle failed"), std::string::npos) << text;
}

TEST_F(RecordCompaction, VaultLockAbandonsTheBatchAndTheUnlockStartsTheWorkerAgain) {
  setup_vault();
  start();
  ASSERT_TRUE(eventually([&] { return serving() != nullptr; }));
  auto vault_mgr = serving()->vault_manager;
  ASSERT_TRUE(eventually([&] { return encoders() == 1; })) << log_text();

  auto locked = rt->block_on([vault_mgr]() -> awaitable<bool> {
    if (!co_await vault_mgr->lock(std::string(kPassword))) co_return false;
    co_await vault_mgr->wait_idle();
    co_return vault::is_locked(vault_mgr->status());
  }());
  ASSERT_TRUE(locked && *locked) << vault_mgr->last_error().value_or("");
  expect_batch_abandoned();  // the JPEGs are there, encrypted in place
  EXPECT_EQ(starts.load(), 1);

  auto unlocked = rt->block_on([vault_mgr]() -> awaitable<bool> {
    if (!co_await vault_mgr->unlock(std::string(kPassword))) co_return false;
    co_await vault_mgr->wait_idle();
    co_return true;
  }());
  ASSERT_TRUE(unlocked && *unlocked);
  EXPECT_FALSE(vault_mgr->last_error()) << *vault_mgr->last_error();
  // The abandoned batch left no row (the restarted one needs seconds before it writes any).
  EXPECT_TRUE(rows("SELECT id FROM video_chunks").empty());
  EXPECT_EQ(starts.load(), 2);
  // The restarted worker compacts every frame into one chunk.
  ASSERT_TRUE(eventually([&] {
    return rows("SELECT id FROM frames WHERE video_chunk_id IS NOT NULL").size() == std::size_t(kFrames);
  })) << log_text();
  auto pointed = rows(
      "SELECT count(DISTINCT video_chunk_id), min(offset_index), max(offset_index), count(snapshot_path) FROM frames");
  EXPECT_EQ(pointed, (std::vector<std::vector<std::string>>{{"1", "0", std::to_string(kFrames - 1), "0"}}));
  EXPECT_EQ(rows("SELECT id FROM video_chunks").size(), 1u);
  ASSERT_TRUE(eventually([&] { return !fs::exists(jpegs.back()); }));
  for (const auto& p : jpegs) EXPECT_FALSE(fs::exists(p)) << p;
  EXPECT_EQ(chunks().size(), 1u);
  stop();
  EXPECT_TRUE(ended_ok);
}

}  // namespace
}  // namespace vistrel::engine::record
