// The cloud archive over HTTP against the fake cloud: init, run, status, the clean-up after the
// uploads, and the faults (quota, a refused snapshot, restart, concurrent inits, the token).
#include <fstream>
#include <future>
#include <map>
#include <thread>

#include <fmt/format.h>

#include "vistrel/engine/archive/keys.hpp"
#include "vistrel/engine/archive/state.hpp"
#include "vistrel/engine/server/app_state.hpp"
#include "vistrel/secrets/secret_store.hpp"
#include "vistrel/sync/crypto.hpp"
#include "vistrel/sync/testing/fake_cloud.hpp"
#include "vistrel/testing/scoped_env.hpp"
#include "vistrel/vault/aead.hpp"
#include "vistrel/vault/base64.hpp"

#include "../route_harness.hpp"

namespace vistrel::engine::routes::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using db::UtcTime;
using nlohmann::ordered_json;

constexpr std::string_view kToken = "tok-archive-7f3a9c";

constexpr std::string_view kNoArchive =
    R"({"enabled":false,"retention_days":7,"watermark":null,"last_cleanup":null,"last_error":null,"storage_used":0,)"
    R"("storage_limit":0,"pending_count":0,"is_uploading":false,"chunks_uploaded":0,"media_files_uploaded":0,)"
    R"("media_files_pending":0})";

UtcTime now_utc() { return std::chrono::time_point_cast<UtcTime::duration>(std::chrono::system_clock::now()); }
std::string ts(UtcTime t) { return db::format_db_timestamp(t); }

// An engine with a sealed secret store, an archive slot that starts at once, and the fake cloud
// named by VISTREL_SYNC_API_URL.
class ArchiveHarness {
 public:
  ArchiveHarness() : cloud_(sync::testing::FakeCloud::start()), env_("VISTREL_SYNC_API_URL", cloud_->api_url()), h_() {
    auto opened = h_.fx().run(secrets::SecretStore::open(h_.state()->db->write_pool(), vault::Key32::random()));
    if (!opened) throw std::runtime_error(opened.error().to_string());
    store_ = *opened;
    h_.state()->secret_store->store(store_);
    fresh_slot();
  }
  ~ArchiveHarness() { halt(); }

  // A new process's slot (the state is in memory only).
  void fresh_slot() {
    halt();
    h_.state()->archive_state = std::make_shared<ArchiveStateSlot>(
        h_.data_dir(), engine::archive::ArchiveTiming{.first_wait = 0s, .period = 300s, .pause = 0ms});
  }
  void halt() {
    if (auto slot = h_.state()->archive_state) h_.fx().run(engine::archive::halt_archive_task(slot));
  }

  std::string file(std::string_view name, std::string_view bytes) {
    auto p = (h_.data_dir() / name).string();
    std::ofstream(p, std::ios::binary) << bytes;
    return p;
  }
  Reply init(std::uint32_t days = 1, std::string_view token = kToken) {
    return h_.post("/archive/init", fmt::format(R"({{"token":"{}","retention_days":{}}})", token, days));
  }
  // Runs a pass and waits for its clean-up (or, with `until_error`, for a failure).
  ordered_json run_and_wait(bool until_error = false) {
    const auto before = h_.get("/archive/status").json()["last_cleanup"];
    EXPECT_EQ(h_.post("/archive/run", "").status, 200);
    ordered_json st;
    for (int i = 0; i < 600; ++i) {
      st = h_.get("/archive/status").json();
      if (!until_error && !st["last_cleanup"].is_null() && st["last_cleanup"] != before) break;
      if (until_error && !st["last_error"].is_null() && !st["is_uploading"].get<bool>()) break;
      std::this_thread::sleep_for(20ms);
    }
    return st;
  }
  sync::UnlockedKeys keys() {
    auto k = h_.fx().run(engine::archive::archive_keys(*store_));
    if (!k) throw std::runtime_error(k.error());
    return std::move(*k);
  }
  std::string decrypt(const sync::testing::FakeBlob& b) {
    auto nonce_bytes = vault::base64_decode(b.meta.encryption_nonce);
    EXPECT_TRUE(nonce_bytes && nonce_bytes->size() == vault::kNonceSize);
    vault::Nonce nonce{};
    std::copy(nonce_bytes->begin(), nonce_bytes->end(), nonce.begin());
    const auto* p = reinterpret_cast<const std::uint8_t*>(b.bytes.data());
    auto plain = vault::aead_open(keys().data_key, nonce, std::span<const std::uint8_t>(p, b.bytes.size()));
    EXPECT_TRUE(plain.has_value()) << b.blob_id;
    return plain ? std::string(plain->begin(), plain->end()) : std::string();
  }

  std::unique_ptr<sync::testing::FakeCloud> cloud_;
  vistrel::testing::ScopedEnv env_;
  ServerHarness h_;
  std::shared_ptr<secrets::SecretStore> store_;
};

// Uneven density three days back: snapshots, two video chunks (one with a frame after the
// cut-off, so it cannot be archived yet), 1,200 UI events in one minute, transcripts of audio on
// disk and of evicted audio, and a frame of today.
struct Record {
  UtcTime base = now_utc() - std::chrono::days(3);
  std::string f0, f1, f3, v1, v3, audio;
  std::map<std::string, std::string> bytes;  // path -> content

  explicit Record(ArchiveHarness& a) {
    auto& h = a.h_;
    auto make = [&](std::string_view name, std::string content) {
      auto p = a.file(name, content);
      bytes[p] = std::move(content);
      return p;
    };
    f0 = make("f0.jpg", "snapshot zero");
    f1 = make("f1.jpg", "snapshot one");
    f3 = make("f3.jpg", "snapshot three");
    v1 = make("v1.mp4", std::string(3000, 'v'));
    v3 = make("v3.mp4", std::string(2000, 'w'));
    audio = make("mic.mp4", "audio bytes");
    h.sql(
        fmt::format("INSERT INTO video_chunks (id, file_path, device_name, fps) VALUES (1, '{}', 'monitor_1', 1), "
                    "(3, '{}', 'monitor_1', 1)",
                    v1, v3));
    h.sql(fmt::format(
        "INSERT INTO frames (id, timestamp, snapshot_path, video_chunk_id, offset_index, device_name, app_name, "
        "text_source, full_text) VALUES "
        "(10, '{}', '{}', NULL, 0, 'monitor_1', 'Editor', NULL, NULL), "
        "(11, '{}', '{}', NULL, 0, 'monitor_1', 'Editor', NULL, NULL), "
        "(12, '{}', NULL, 1, 0, 'monitor_1', 'Browser', NULL, NULL), "
        "(13, '{}', NULL, 3, 0, 'monitor_1', 'Browser', NULL, NULL), "
        "(14, '{}', '{}', NULL, 0, 'monitor_1', 'Notes', 'accessibility', 'the notes'), "
        "(15, '{}', NULL, 3, 1, 'monitor_1', 'Browser', NULL, NULL)",
        ts(base - 1h), f0, ts(base), f1, ts(base + 3h), ts(base + 5h), ts(base + 6h), f3, ts(now_utc())));
    h.sql(
        "INSERT INTO ocr_text (frame_id, text, text_json, app_name, ocr_engine, window_name) VALUES (10, 'zero', "
        "'[]', 'Editor', 'Tesseract', 'w'), (12, 'twelve', '[]', 'Browser', 'Tesseract', 'w')");
    std::string ui = "BEGIN;";
    for (int i = 0; i < 1200; ++i)
      ui += fmt::format("INSERT INTO ui_events (timestamp, event_type, app_name) VALUES ('{}', 'key', 'Editor');",
                        ts(base + 2h + i * 50ms));
    h.sql(ui + "COMMIT;");
    h.sql(fmt::format("INSERT INTO audio_chunks (id, file_path, timestamp) VALUES (1, '{}', '{}'), (2, '', '{}')",
                      audio, ts(base + 1h), ts(base + 4h)));
    h.sql(fmt::format(
        "INSERT INTO audio_transcriptions (audio_chunk_id, offset_index, timestamp, transcription, device, "
        "is_input_device) VALUES "
        "(1, 0, '{}', 'kept one', 'mic', 1), (1, 1, '{}', 'kept two', 'mic', 1), (2, 0, '{}', 'gone', 'mic', 1)",
        ts(base + 1h), ts(base + 1h + 10s), ts(base + 4h)));
  }
};

std::map<std::string, std::size_t> record_counts(ArchiveHarness& a) {
  std::map<std::string, std::size_t> n;
  for (const auto& b : a.cloud_->completed_blobs()) {
    if (b.meta.blob_type != "ocr") continue;
    auto chunk = ordered_json::parse(a.decrypt(b));
    for (auto kind : {"frames", "ocr_records", "transcriptions", "accessibility_records", "ui_events"})
      n[kind] += chunk[kind].size();
  }
  return n;
}

TEST(ArchiveE2E, UploadsEverythingBeforeTheCutoffThenCleansUpToTheHoldPoint) {
  ArchiveHarness a;
  auto logs = db::test::capture_logs();
  Record rec(a);
  auto& h = a.h_;
  const auto before = [&](std::string_view table, std::string_view extra = "") {
    return h.scalar<std::int64_t>(fmt::format("SELECT COUNT(*) FROM {} WHERE timestamp < '{}'{}", table,
                                              ts(now_utc() - std::chrono::days(1)), extra));
  };
  const std::map<std::string, std::size_t> expected{
      {"frames", before("frames")},
      {"ocr_records", 2},
      {"transcriptions", before("audio_transcriptions")},
      {"accessibility_records", before("frames", " AND text_source = 'accessibility'")},
      {"ui_events", before("ui_events")},
  };

  auto init = a.init();
  ASSERT_EQ(init.status, 200) << init.body;
  std::string machine_id;
  std::ifstream(h.data_dir() / "machine_id") >> machine_id;
  EXPECT_EQ(init.json()["machine_id"], machine_id);  // the device's sync id
  EXPECT_EQ(machine_id.size(), 36u);
  auto status = h.get("/archive/status").json();
  EXPECT_TRUE(status["watermark"].is_null());
  EXPECT_EQ(status["pending_count"], 5 + 3 + 1 + 1200);  // frames, transcripts, accessibility, UI events
  status = a.run_and_wait();
  ASSERT_FALSE(status["last_cleanup"].is_null()) << status.dump();
  EXPECT_TRUE(status["last_error"].is_null()) << status.dump();
  EXPECT_FALSE(status["watermark"].is_null());
  EXPECT_EQ(status["media_files_uploaded"], 4);  // v1, f0, f1, f3: v3 has a frame of today
  EXPECT_EQ(status["chunks_uploaded"], 3);       // the UI events fill three pages

  // Media blobs are the files, sealed with the stored key; metadata records match the rows.
  std::size_t media = 0;
  for (const auto& b : a.cloud_->completed_blobs()) {
    if (b.meta.blob_type != "frames") continue;
    ++media;
    const auto plain = a.decrypt(b);
    bool matched = false;
    for (const auto& [path, content] : rec.bytes) matched |= content == plain;
    EXPECT_TRUE(matched) << b.meta.time_start;
  }
  EXPECT_EQ(media, 4u);
  EXPECT_EQ(record_counts(a), expected);

  // Held at v3's first frame (base + 5h): before it everything is gone but the audio on disk.
  EXPECT_EQ(
      logs->count(fmt::format("archive: cleanup held at {}: media not yet archived ({})", ts(rec.base + 5h), rec.v3)),
      1u)
      << logs->dump();
  EXPECT_EQ(h.scalar<std::int64_t>("SELECT COUNT(*) FROM frames WHERE id IN (10, 11, 12)"), 0);
  EXPECT_EQ(h.scalar<std::int64_t>("SELECT COUNT(*) FROM frames WHERE id IN (13, 14, 15)"), 3);
  EXPECT_EQ(h.scalar<std::int64_t>("SELECT COUNT(*) FROM ui_events"), 0);
  EXPECT_EQ(h.scalar<std::int64_t>("SELECT COUNT(*) FROM audio_transcriptions WHERE audio_chunk_id = 1"), 2);
  EXPECT_EQ(h.scalar<std::int64_t>("SELECT COUNT(*) FROM audio_transcriptions WHERE audio_chunk_id = 2"), 0);
  EXPECT_EQ(h.scalar<std::int64_t>("SELECT COUNT(*) FROM frames WHERE id = 14 AND cloud_blob_id IS NOT NULL"), 1);
  EXPECT_EQ(h.scalar<std::int64_t>("SELECT COUNT(*) FROM video_chunks WHERE id = 3 AND cloud_blob_id IS NULL"), 1);
  EXPECT_FALSE(fs::exists(rec.f0));
  EXPECT_FALSE(fs::exists(rec.f1));
  EXPECT_FALSE(fs::exists(rec.v1));
  EXPECT_TRUE(fs::exists(rec.f3));
  EXPECT_TRUE(fs::exists(rec.v3));
  EXPECT_TRUE(fs::exists(rec.audio));

  // A second pass starts at the watermark: nothing is uploaded again.
  const auto blobs = a.cloud_->completed_blobs().size();
  status = a.run_and_wait();
  EXPECT_EQ(a.cloud_->completed_blobs().size(), blobs);
  for (const auto& line : logs->lines()) EXPECT_EQ(line.text().find(kToken), std::string::npos) << line.text();
}

TEST(ArchiveE2E, QuotaStopsTheUploadsAndNothingUnarchivedIsRemoved) {
  ArchiveHarness a;
  Record rec(a);
  auto& h = a.h_;
  a.cloud_->set_quota_after(3);
  ASSERT_EQ(a.init().status, 200);
  auto status = a.run_and_wait(true);
  EXPECT_TRUE(status["last_cleanup"].is_null()) << status.dump();
  EXPECT_TRUE(status["last_error"].get<std::string>().starts_with("upload: ")) << status.dump();
  EXPECT_EQ(status["media_files_uploaded"], 3);
  EXPECT_TRUE(status["watermark"].is_null());
  EXPECT_EQ(h.scalar<std::int64_t>("SELECT COUNT(*) FROM frames"), 6);
  EXPECT_EQ(h.scalar<std::int64_t>("SELECT COUNT(*) FROM ui_events"), 1200);
  EXPECT_EQ(h.scalar<std::int64_t>("SELECT COUNT(*) FROM frames WHERE id = 14 AND cloud_blob_id IS NULL"), 1);
  for (const auto& [path, content] : rec.bytes) EXPECT_TRUE(fs::exists(path)) << path;

  // With room again the next pass goes on where it stopped.
  a.cloud_->set_quota_after(std::nullopt);
  status = a.run_and_wait();
  EXPECT_TRUE(status["last_error"].is_null()) << status.dump();
  EXPECT_EQ(status["media_files_uploaded"], 1);  // only f3 was left
  EXPECT_FALSE(fs::exists(rec.f0));
  EXPECT_TRUE(fs::exists(rec.v3));
}

TEST(ArchiveE2E, ARefusedSnapshotHoldsTheCleanup) {
  ArchiveHarness a;
  auto logs = db::test::capture_logs();
  Record rec(a);
  auto& h = a.h_;
  const auto f1_time = ts(rec.base);
  a.cloud_->refuse_blobs([f1_time](const sync::testing::FakeUploadMeta& m) { return m.time_start == f1_time; });
  ASSERT_EQ(a.init().status, 200);
  auto status = a.run_and_wait();
  EXPECT_TRUE(status["last_error"].is_null()) << status.dump();
  EXPECT_EQ(logs->count(fmt::format("archive: failed to upload snapshot 11 ({}), skipping", rec.f1)), 1u)
      << logs->dump();
  EXPECT_EQ(logs->count(fmt::format("archive: cleanup held at {}: media not yet archived ({})", f1_time, rec.f1)), 1u);
  EXPECT_EQ(h.scalar<std::int64_t>("SELECT COUNT(*) FROM frames WHERE id = 10"), 0);
  EXPECT_EQ(h.scalar<std::int64_t>("SELECT COUNT(*) FROM frames WHERE id = 11 AND cloud_blob_id IS NULL"), 1);
  EXPECT_EQ(h.scalar<std::int64_t>("SELECT COUNT(*) FROM ui_events"), 1200);
  EXPECT_FALSE(fs::exists(rec.f0));
  EXPECT_TRUE(fs::exists(rec.f1));
  EXPECT_TRUE(fs::exists(rec.v1));
}

TEST(ArchiveE2E, RestartAndReinitReuseTheKey) {
  ArchiveHarness a;
  auto& h = a.h_;
  h.sql(fmt::format("INSERT INTO frames (timestamp, device_name) VALUES ('{}', 'monitor_1')",
                    ts(now_utc() - std::chrono::days(3))));
  ASSERT_EQ(a.init().status, 200);
  const auto first = h.fx().run(a.store_->get(std::string(engine::archive::kMasterKeySecret)));
  ASSERT_TRUE(first && *first);
  EXPECT_EQ((*first)->size(), 32u);
  auto again = a.init();
  EXPECT_EQ(again.status, 409);
  EXPECT_EQ(again.body, R"({"error":"archive already initialized"})");
  a.run_and_wait();

  a.fresh_slot();  // a restart: the archive must be initialised again
  EXPECT_EQ(h.get("/archive/status").body, kNoArchive);
  ASSERT_EQ(a.init(1, "another-token").status, 200);
  const auto second = h.fx().run(a.store_->get(std::string(engine::archive::kMasterKeySecret)));
  ASSERT_TRUE(second && *second);
  EXPECT_EQ(**first, **second);
  h.sql(fmt::format("INSERT INTO frames (timestamp, device_name) VALUES ('{}', 'monitor_1')",
                    ts(now_utc() - std::chrono::days(2))));
  a.run_and_wait();
  const auto blobs = a.cloud_->completed_blobs();
  ASSERT_GE(blobs.size(), 2u);
  for (const auto& b : blobs) EXPECT_FALSE(a.decrypt(b).empty());  // every blob opens with the one key
}

TEST(ArchiveE2E, TwoConcurrentInitsStartOneArchive) {
  ArchiveHarness a;
  auto first = std::async(std::launch::async, [&] { return a.init().status; });
  auto second = std::async(std::launch::async, [&] { return a.init().status; });
  std::multiset<long> got{first.get(), second.get()};
  EXPECT_EQ(got, (std::multiset<long>{200, 409}));
  auto slot = a.h_.state()->archive_state;
  auto st = a.h_.fx().run(slot->lock().read());
  ASSERT_TRUE(*st);
  EXPECT_TRUE((*st)->task);
}

TEST(ArchiveRoutes, TextsBeforeAndAfterInit) {
  ArchiveHarness a;
  auto& h = a.h_;
  struct Step {
    std::string_view what, method, path, body;
    long status;
    std::string_view reply;  // exact; empty: not checked
  };
  const Step steps[] = {
      {"status before init", "GET", "/archive/status", "", 200, kNoArchive},
      {"run before init", "POST", "/archive/run", "", 400, R"({"error":"archive not initialized"})"},
      {"enable before init", "POST", "/archive/configure", R"({"enabled":true})", 400,
       R"({"error":"archive not initialized, call /archive/init first"})"},
      {"disable before init", "POST", "/archive/configure", R"({"enabled":false})", 200,
       R"({"success":true,"enabled":false,"retention_days":7})"},
      {"days only before init", "POST", "/archive/configure", R"({"retention_days":3})", 200,
       R"({"success":true,"enabled":false,"retention_days":3})"},
      {"init without a token", "POST", "/archive/init", R"({"retention_days":3})", 422, ""},
      {"init with text days", "POST", "/archive/init", R"({"token":"t","retention_days":"3"})", 422, ""},
      {"init with negative days", "POST", "/archive/init", R"({"token":"t","retention_days":-1})", 422, ""},
      {"malformed", "POST", "/archive/init", R"({"token":)", 400, ""},
      {"still nothing", "GET", "/archive/status", "", 200, kNoArchive},
      {"init", "POST", "/archive/init", R"({"token":"t","retention_days":null})", 200, ""},
      {"second init", "POST", "/archive/init", R"({"token":"t"})", 409, R"({"error":"archive already initialized"})"},
      {"days only", "POST", "/archive/configure", R"({"retention_days":2})", 200,
       R"({"success":true,"enabled":true,"retention_days":2})"},
      {"disable", "POST", "/archive/configure", R"({"enabled":false})", 200,
       R"({"success":true,"enabled":false,"retention_days":2})"},
      {"run while disabled", "POST", "/archive/run", "", 400, R"({"error":"archive is disabled"})"},
      {"enable again", "POST", "/archive/configure", R"({"enabled":true,"retention_days":null})", 200,
       R"({"success":true,"enabled":true,"retention_days":2})"},
      {"run", "POST", "/archive/run", "", 200, R"({"success":true})"},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.what);
    auto r = h.request(std::string(s.method), std::string(s.path), std::string(s.body));
    EXPECT_EQ(r.status, s.status) << r.body;
    if (!s.reply.empty()) {
      EXPECT_EQ(r.body, s.reply);
    }
  }
  EXPECT_EQ(h.request("POST", "/archive/configure", "{}", "text/plain").status, 415);
  auto status = h.get("/archive/status").json();
  EXPECT_EQ(status["retention_days"], 2);
  EXPECT_TRUE(status["enabled"].get<bool>());
}

TEST(ArchiveRoutes, InitFailuresLeaveTheArchiveUninitialized) {
  ArchiveHarness a;
  auto& h = a.h_;
  {
    vistrel::testing::ScopedEnv plain("VISTREL_SYNC_API_URL", "http://sync.example.com/api/sync");
    auto r = a.init();
    EXPECT_EQ(r.status, 500);
    EXPECT_EQ(r.body,
              R"({"error":"failed to create sync manager: network error: refusing plain http to sync.example.com"})");
  }
  h.state()->secret_store->store(nullptr);
  auto r = a.init();
  EXPECT_EQ(r.status, 500);
  EXPECT_TRUE(r.json()["error"].get<std::string>().starts_with("failed to initialize encryption: ")) << r.body;
  EXPECT_EQ(h.get("/archive/status").body, kNoArchive);
  h.state()->secret_store->store(a.store_);
  EXPECT_EQ(a.init().status, 200);
}

}  // namespace
}  // namespace vistrel::engine::routes::test
