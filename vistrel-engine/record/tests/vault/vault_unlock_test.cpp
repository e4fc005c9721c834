// A start with the vault locked: the secret store lives in the encrypted database, so `record`
// serves without it and opens it at the unlock, while requests keep reading the shared state.
// The command runs in this process; SIGUSR2 ends it.
#include <atomic>
#include <fstream>
#include <functional>
#include <mutex>
#include <stop_token>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <signal.h>
#include <sqlite3.h>

#include "vistrel/core/download/download.hpp"
#include "vistrel/db/manager.hpp"
#include "vistrel/engine/record/record.hpp"
#include "vistrel/engine/server/app_state.hpp"
#include "vistrel/redact/image/codec.hpp"
#include "vistrel/runtime/runtime.hpp"
#include "vistrel/secrets/keychain.hpp"
#include "vistrel/secrets/secret_store.hpp"
#include "vistrel/testing/scoped_env.hpp"
#include "vistrel/vault/manager.hpp"

#include "../record_support.hpp"

namespace vistrel::engine::record {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using boost::asio::awaitable;

constexpr std::string_view kPassword = "correct horse";
const vault::Bytes kSecret{'s', 'e', 'a', 'l', 'e', 'd'};

// Waits for `done` in small steps, up to about 30 s (the engine's start-up, a 64 MiB derivation).
template <class F>
bool eventually(F done) {
  for (int i = 0; i < 3000; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

class LockedStart : public ::testing::Test {
 protected:
  void SetUp() override {
    runtime::RuntimeOptions o;
    o.worker_threads = 4;
    rt = std::move(*runtime::Runtime::create(std::move(o)));
    env = core::map_env_reader(
        {{"HOME", dir.path().string()}, {"VISTREL_ANALYTICS_ID", ""}, {"VISTREL_NO_UPDATE_CHECK", "1"}});
  }
  void TearDown() override {
    if (thread.joinable()) {
      ::kill(::getpid(), SIGUSR2);
      thread.join();
    }
  }

  // A secret stored the way `record` keeps it, then `before_lock` (the database closed), then
  // the vault set up and locked over it.
  void store_secret_then_lock(const std::function<void()>& before_lock = {}) {
    auto stored = rt->block_on([this]() -> awaitable<bool> {
      // Named arguments: g++ 12 destroys an aggregate temporary in a co_await twice.
      db::DbConfig config;
      auto db = co_await db::DatabaseManager::open((dir.path() / "db.sqlite").string(), std::move(config));
      if (!db) co_return false;
      auto key = secrets::secret_store_key(dir.path(), false, env);
      if (!key) co_return false;
      auto pool = (*db)->write_pool();
      auto store = co_await secrets::SecretStore::open(std::move(pool), std::move(*key));
      if (!store) co_return false;
      auto put = co_await (*store)->set("probe", kSecret);
      (void)co_await (*db)->close();
      co_return put.has_value();
    }());
    ASSERT_TRUE(stored && *stored);
    if (before_lock) before_lock();
    auto vault_mgr = vault::VaultManager::create(dir.path());
    auto locked = rt->block_on([vault_mgr]() -> awaitable<bool> {
      if (!co_await vault_mgr->setup(std::string(kPassword))) co_return false;
      if (!co_await vault_mgr->lock(std::string(kPassword))) co_return false;
      co_await vault_mgr->wait_idle();
      co_return vault::is_locked(vault_mgr->status());
    }());
    ASSERT_TRUE(locked && *locked);
  }

  void start(bool redaction = false) {
    cli::RecordArgs args;
    cli::RecordExplicitFlags explicit_flags;
    args.async_pii_redaction = explicit_flags.async_pii_redaction = redaction;
    args.async_image_pii_redaction = explicit_flags.async_image_pii_redaction = redaction;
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
    deps.serving_state = [this](const std::shared_ptr<server::AppState>& st) {
      std::lock_guard lk(mu);
      state = st;
    };
    thread = std::thread([this, args = std::move(args), explicit_flags, deps = std::move(deps)]() mutable {
      auto r = rt->block_on(run_record(std::move(args), explicit_flags, dir.path(), std::move(deps)));
      ended_ok = r && *r;
    });
  }

  // The running engine's vault unlocked with the password, and settled.
  bool unlock(const std::shared_ptr<server::AppState>& st) {
    auto unlocked = rt->block_on([st]() -> awaitable<bool> {
      auto r = co_await st->vault_manager->unlock(std::string(kPassword));
      if (!r) co_return false;
      co_await st->vault_manager->wait_idle();
      co_return true;
    }());
    return unlocked && *unlocked;
  }

  std::shared_ptr<server::AppState> serving() {
    std::lock_guard lk(mu);
    return state;
  }

  test::TempDir dir;
  std::unique_ptr<runtime::Runtime> rt;
  core::EnvReader env;
  std::thread thread;
  std::mutex mu;
  std::shared_ptr<server::AppState> state;
  std::atomic<bool> ended_ok{false};
};

TEST_F(LockedStart, TheUnlockOpensTheSecretStoreForTheRunningServer) {
  store_secret_then_lock();
  start();
  ASSERT_TRUE(eventually([&] { return serving() != nullptr; }));
  auto st = serving();
  ASSERT_TRUE(vault::is_locked(st->vault_manager->status()));
  const auto slot = st->secret_store;
  ASSERT_TRUE(slot);
  EXPECT_FALSE(slot->load()) << "the store cannot be open while the database is encrypted";

  // A request-like reader the whole time: nothing, then the store, never back to nothing.
  std::atomic<int> went_back{0};
  std::jthread reader([&](std::stop_token stop) {
    bool seen = false;
    while (!stop.stop_requested()) {
      auto s = slot->load();
      if (seen && !s) ++went_back;
      seen = seen || s != nullptr;
    }
  });

  ASSERT_TRUE(unlock(st));
  EXPECT_EQ(vault::vault_state_name(st->vault_manager->status()), "unlocked");
  EXPECT_FALSE(st->vault_manager->last_error()) << *st->vault_manager->last_error();

  // Opened by the unlock's start of what a locked start left out.
  ASSERT_TRUE(eventually([&] { return slot->load() != nullptr; }));
  reader.request_stop();
  reader.join();
  EXPECT_EQ(went_back.load(), 0);

  auto store = slot->load();
  auto got = rt->block_on(store->get("probe"));
  ASSERT_TRUE(got && *got);
  ASSERT_TRUE(**got) << "the secret stored before the lock";
  EXPECT_EQ(***got, kSecret);
  // Writes reach the reopened database.
  auto put = rt->block_on(store->set("after", vault::Bytes{'1'}));
  ASSERT_TRUE(put && *put);

  ::kill(::getpid(), SIGUSR2);
  thread.join();
  EXPECT_TRUE(ended_ok);
}

void exec_sql(const fs::path& db_path, const std::string& sql) {
  sqlite3* h = nullptr;
  ASSERT_EQ(sqlite3_open(db_path.c_str(), &h), SQLITE_OK);
  char* err = nullptr;
  const int rc = sqlite3_exec(h, sql.c_str(), nullptr, nullptr, &err);
  const std::string why = err ? err : "";
  sqlite3_free(err);
  sqlite3_close(h);
  ASSERT_EQ(rc, SQLITE_OK) << why;
}

std::string query_text(const fs::path& db_path, const std::string& sql) {
  sqlite3* h = nullptr;
  if (sqlite3_open_v2(db_path.c_str(), &h, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) return "";
  sqlite3_busy_timeout(h, 2000);
  sqlite3_stmt* st = nullptr;
  std::string out;
  if (sqlite3_prepare_v2(h, sql.c_str(), -1, &st, nullptr) == SQLITE_OK && sqlite3_step(st) == SQLITE_ROW) {
    const auto t = sqlite3_column_text(st, 0);
    out = t ? reinterpret_cast<const char*>(t) : "";
  }
  sqlite3_finalize(st);
  sqlite3_close(h);
  return out;
}

// Both redaction workers asked for on a locked start: sealed data is nothing to work on, so they
// hold still (no failed pass, no frame given up) until the unlock, then redact what the lock kept.
TEST_F(LockedStart, TheRedactionWorkersWaitForTheUnlock) {
  const char* fixtures = std::getenv("VISTREL_RFDETR_FIXTURES");
  if (!fixtures || !fs::exists(fs::path(fixtures) / "standin.onnx")) GTEST_SKIP() << "RF-DETR stand-ins not made";
  const fs::path db_path = dir.path() / "db.sqlite";
  const fs::path jpeg = dir.path() / "data" / "frame.jpg";
  const std::string key = "AIzaSyA1b2C3d4E5f6G7h8I9j0K1l2M3n4O5p6Q";
  store_secret_then_lock([&] {
    fs::create_directories(jpeg.parent_path());
    redact::image::RgbImage grey{64, 64, std::vector<std::uint8_t>(64 * 64 * 3, 128)};
    auto bytes = redact::image::encode_rgb(grey, redact::image::ImageFormat::jpeg, 90);
    ASSERT_TRUE(bytes);
    std::ofstream(jpeg, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes->data()), static_cast<std::streamsize>(bytes->size()));
    exec_sql(db_path,
             "INSERT INTO video_chunks (id, file_path, device_name) VALUES (1, '/v/1.mp4', 'monitor_1');"
             "INSERT INTO frames (id, video_chunk_id, offset_index, timestamp, name) VALUES (1, 1, 0, "
             "strftime('%Y-%m-%dT%H:%M:%fZ', 'now', '-2 minutes'), '" +
                 jpeg.string() +
                 "');"
                 "INSERT INTO audio_chunks (id, file_path, timestamp) VALUES (1, '/a/1.mp4', '2024-05-01T10:00:00Z');"
                 "INSERT INTO audio_transcriptions (audio_chunk_id, offset_index, timestamp, transcription, device) "
                 "VALUES (1, 0, '2024-05-01T10:00:00Z', 'key " +
                 key + "', 'mic')");
  });
  // The detector: the stand-in under this HOME, pinned; nothing may be fetched.
  const fs::path model = dir.path() / ".vistrel" / "models" / "rfdetr_v12.onnx";
  fs::create_directories(model.parent_path());
  fs::copy_file(fs::path(fixtures) / "standin.onnx", model);
  const auto digest = core::download::file_sha256(model);
  ASSERT_TRUE(digest);
  const fs::path manifest = dir.path() / "manifest.json";
  std::ofstream(manifest) << nlohmann::json{{"pii-image-redactor/resolve/main/rfdetr_v12.onnx", *digest}}.dump();
  vistrel::testing::ScopedEnv home("HOME", dir.path().string());
  vistrel::testing::ScopedEnv pins("VISTREL_MODEL_MANIFEST", manifest.string());
  vistrel::testing::ScopedEnv base("VISTREL_MODEL_BASE_URL", std::nullopt);

  start(true);
  ASSERT_TRUE(eventually([&] { return serving() != nullptr; }));
  auto st = serving();
  ASSERT_TRUE(vault::is_locked(st->vault_manager->status()));
  const auto log_text = [&] {
    log::flush();
    std::string all;
    for (const auto& e : fs::directory_iterator(dir.path()))
      if (e.path().extension() == ".log") {
        std::ifstream in(e.path(), std::ios::binary);
        all.append(std::istreambuf_iterator<char>(in), {});
      }
    return all;
  };
  ASSERT_TRUE(eventually([&] {
    return log_text().find("starting async image-PII reconciliation worker") != std::string::npos;
  })) << log_text();
  // Long enough for the image worker's first pass and the text worker's first batches.
  std::this_thread::sleep_for(1500ms);
  EXPECT_EQ(log_text().find("reconciliation error"), std::string::npos) << log_text();

  ASSERT_TRUE(unlock(st));
  EXPECT_TRUE(eventually([&] {
    return query_text(db_path, "SELECT transcription FROM audio_transcriptions") == "key [SECRET]";
  })) << log_text();
  // The image worker's idle wait is 10 s; its first pass after the unlock stamps the frame.
  bool stamped = false;
  for (int i = 0; i < 3 && !stamped; ++i)
    stamped = eventually([&] { return query_text(db_path, "SELECT image_redacted_at FROM frames") > "0"; });
  EXPECT_TRUE(stamped) << log_text();
  EXPECT_EQ(log_text().find("reconciliation error"), std::string::npos) << log_text();

  ::kill(::getpid(), SIGUSR2);
  thread.join();
  EXPECT_TRUE(ended_ok);
}

}  // namespace
}  // namespace vistrel::engine::record
