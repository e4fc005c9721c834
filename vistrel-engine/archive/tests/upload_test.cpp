// The archive's upload phases against the fake cloud: media files with their limits and the
// quota, and metadata pages that neither skip nor repeat rows.
#include "vistrel/engine/archive/upload.hpp"

#include <fstream>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "vistrel/db/testing/test_util.hpp"
#include "vistrel/sync/testing/fake_cloud.hpp"
#include "vistrel/testing/temp_dir.hpp"
#include "vistrel/vault/aead.hpp"
#include "vistrel/vault/base64.hpp"

namespace vistrel::engine::archive {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const UtcTime kBase = std::chrono::sys_days{std::chrono::year{2024} / 3 / 1};
const UtcTime kCutoff = kBase + std::chrono::days(1);
std::string ts(UtcTime t) { return db::format_db_timestamp(t); }

class Upload {
 public:
  Upload() : cloud_(sync::testing::FakeCloud::start()) {
    db_ = db::test::open_db(rt_, (dir_.path() / "db.sqlite").string());
    raw_ = db::test::open_raw((dir_.path() / "db.sqlite").string(), false);
    auto config = sync::sync_config_new("token", "machine", "host", "linux");
    config.api_url = cloud_->api_url();
    auto m = sync::SyncManager::create(std::move(config));
    if (!m) throw std::runtime_error(m.error().to_string());
    manager_ = *m;
    rt_.run(manager_->install_keys(sync::sync_derive_subkeys(master_, 1)));
    slot_ = std::make_shared<ArchiveStateSlot>(dir_.path());
    rt_.run(init_state(slot_));
  }
  ~Upload() { rt_.run(db_->close()); }
  static boost::asio::awaitable<void> init_state(std::shared_ptr<ArchiveStateSlot> slot) {
    auto st = co_await slot->lock().write();
    *st = ArchiveState{};
  }
  void sql(std::string_view s) { db::test::exec(raw_, s); }
  std::string file(std::string_view name, std::uint64_t size) {
    auto p = (dir_.path() / name).string();
    std::ofstream(p).close();
    fs::resize_file(p, size);
    return p;
  }
  std::string plain(const sync::testing::FakeBlob& b) {
    auto n = vault::base64_decode(b.meta.encryption_nonce);
    vault::Nonce nonce{};
    std::copy(n->begin(), n->end(), nonce.begin());
    auto keys = sync::sync_derive_subkeys(master_, 1);
    const auto* p = reinterpret_cast<const std::uint8_t*>(b.bytes.data());
    auto out = vault::aead_open(keys.data_key, nonce, std::span<const std::uint8_t>(p, b.bytes.size()));
    return out ? std::string(out->begin(), out->end()) : std::string("<undecryptable>");
  }
  ArchiveState state() {
    auto read = [](std::shared_ptr<ArchiveStateSlot> s) -> boost::asio::awaitable<ArchiveState> {
      auto st = co_await s->lock().read();
      co_return **st;
    };
    return rt_.run(read(slot_));
  }

  vistrel::testing::TempDir dir_;
  db::test::TestRuntime rt_;
  std::unique_ptr<sync::testing::FakeCloud> cloud_;
  std::shared_ptr<db::DatabaseManager> db_;
  db::Connection raw_;
  vault::Key32 master_ = vault::Key32::random();
  std::shared_ptr<sync::SyncManager> manager_;
  std::shared_ptr<ArchiveStateSlot> slot_;
};

TEST(ArchiveMedia, FilesWithinTheLimitAreUploadedAndMarked) {
  Upload u;
  const auto exact = u.file("exact.mp4", kMaxMediaFileBytes), over = u.file("over.mp4", kMaxMediaFileBytes + 1),
             empty = u.file("empty.jpg", 0), small = u.file("small.jpg", 10);
  u.sql(
      fmt::format("INSERT INTO video_chunks (id, file_path, device_name, fps) VALUES (1, '{}', 'd', 1), (2, '{}', "
                  "'d', 1), (3, '', 'd', 1)",
                  exact, over));
  u.sql(fmt::format(
      "INSERT INTO frames (id, timestamp, video_chunk_id, snapshot_path) VALUES (1, '{}', 1, NULL), (2, '{}', 2, "
      "NULL), (3, '{}', NULL, '{}'), (4, '{}', NULL, '{}'), (5, '{}', NULL, '{}'), (6, '{}', 3, NULL)",
      ts(kBase), ts(kBase + 1s), ts(kBase + 2s), empty, ts(kBase + 3s), small, ts(kBase + 4s),
      (u.dir_.path() / "gone.jpg").string(), ts(kBase + 5s)));
  auto logs = db::test::capture_logs();
  auto r = u.rt_.run(media_phase(*u.db_, *u.manager_, *u.slot_, kCutoff));
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(db::test::scalar<std::int64_t>(u.raw_, "SELECT COUNT(*) FROM video_chunks WHERE cloud_blob_id IS NOT NULL"),
            1);
  EXPECT_EQ(db::test::scalar<std::int64_t>(u.raw_, "SELECT id FROM video_chunks WHERE cloud_blob_id IS NOT NULL"), 1);
  EXPECT_EQ(db::test::scalar<std::int64_t>(u.raw_, "SELECT id FROM frames WHERE cloud_blob_id IS NOT NULL"), 4);
  EXPECT_EQ(logs->count(fmt::format("file too large ({} bytes > 52428800 limit): {}", kMaxMediaFileBytes + 1, over)),
            1u);
  EXPECT_EQ(logs->count(fmt::format("empty file: {}", empty)), 1u);
  EXPECT_EQ(logs->count("file not found: "), 1u);
  EXPECT_EQ(logs->count("archive: 5 media files pending upload (2 video chunks, 3 snapshots)"),
            1u);  // chunk 3: evicted
  const auto st = u.state();
  EXPECT_EQ(st.media_files_pending, 5u);
  EXPECT_EQ(st.media_files_uploaded, 2u);
  const auto blobs = u.cloud_->completed_blobs();
  ASSERT_EQ(blobs.size(), 2u);
  EXPECT_EQ(blobs[0].meta.blob_type, "frames");
  EXPECT_EQ(blobs[0].meta.time_start, ts(kBase));
  EXPECT_EQ(u.plain(blobs[1]), std::string(10, '\0'));
}

TEST(ArchiveMedia, AChunkWithAFrameAtTheCutoffWaits) {
  Upload u;
  const auto v = u.file("v.mp4", 10);
  u.sql(fmt::format("INSERT INTO video_chunks (id, file_path, device_name, fps) VALUES (1, '{}', 'd', 1)", v));
  u.sql(fmt::format("INSERT INTO frames (timestamp, video_chunk_id) VALUES ('{}', 1), ('{}', 1)", ts(kBase),
                    ts(kCutoff)));
  ASSERT_TRUE(u.rt_.run(media_phase(*u.db_, *u.manager_, *u.slot_, kCutoff)));
  EXPECT_TRUE(u.cloud_->completed_blobs().empty());
}

TEST(ArchiveMedia, QuotaTextsStopTheUpload) {
  struct Case {
    std::string_view text;
    bool quota;
  };
  const Case cases[] = {
      {"quota exceeded: storage quota exceeded", true},
      {"server error: QuotaExceeded while storing", true},
      {"server error: storage limit reached", false},
      {"Quota Exceeded", false},
  };
  for (const auto& k : cases) EXPECT_EQ(is_quota_error(k.text), k.quota) << k.text;

  Upload u;
  for (int i = 0; i < 4; ++i) {
    const auto p = u.file(fmt::format("s{}.jpg", i), 5);
    u.sql(fmt::format("INSERT INTO frames (timestamp, snapshot_path) VALUES ('{}', '{}')", ts(kBase + i * 1s), p));
  }
  u.cloud_->set_quota_after(2);
  auto r = u.rt_.run(media_phase(*u.db_, *u.manager_, *u.slot_, kCutoff));
  ASSERT_FALSE(r);
  EXPECT_TRUE(is_quota_error(r.error())) << r.error();
  EXPECT_EQ(u.state().last_error, "quota exceeded");
  EXPECT_EQ(db::test::scalar<std::int64_t>(u.raw_, "SELECT COUNT(*) FROM frames WHERE cloud_blob_id IS NULL"), 2);
  EXPECT_EQ(u.cloud_->count_requests("POST", "/api/sync/upload"), 3u + 2u);  // 3 tickets, 2 completions
}

TEST(ArchiveMetadata, PagesNeitherSkipNorRepeatRows) {
  Upload u;
  // 600 UI events at one instant (more than a page), 3 frames hours apart with OCR text, a page
  // of transcripts, and a row at the cut-off that stays out.
  std::string sql = "BEGIN;";
  for (int i = 0; i < 600; ++i)
    sql += fmt::format("INSERT INTO ui_events (timestamp, event_type) VALUES ('{}', 'click');", ts(kBase + 2h));
  for (int i = 0; i < 3; ++i)
    sql += fmt::format(
        "INSERT INTO frames (id, timestamp, device_name, text_source, full_text) VALUES ({}, '{}', 'd', "
        "'{}', 'text');",
        i + 1, ts(kBase + i * 3h), i == 1 ? "accessibility" : "ocr");
  sql +=
      "INSERT INTO ocr_text (frame_id, text, text_json, ocr_engine) VALUES (1, 'one', '[]', 'Tesseract'), (3, "
      "'three', '[]', 'Tesseract');";
  sql += "INSERT INTO audio_chunks (id, file_path, timestamp) VALUES (1, '', '2024-03-01T00:00:00+00:00');";
  for (int i = 0; i < 500; ++i)
    sql += fmt::format(
        "INSERT INTO audio_transcriptions (audio_chunk_id, offset_index, timestamp, transcription, device, "
        "is_input_device) VALUES (1, 0, '{}', 't{}', 'mic', 0);",
        ts(kBase + i * 1s), i);
  sql += fmt::format("INSERT INTO ui_events (timestamp, event_type) VALUES ('{}', 'click');", ts(kCutoff));
  u.sql(sql + "COMMIT;");

  ASSERT_TRUE(u.rt_.run(metadata_phase(*u.db_, *u.manager_, *u.slot_, "machine", kNeverArchived, kCutoff)));
  std::size_t frames = 0, ocr = 0, transcripts = 0, access = 0, ui = 0;
  std::vector<std::pair<std::string, std::string>> ranges;
  for (const auto& b : u.cloud_->completed_blobs()) {
    EXPECT_EQ(b.meta.blob_type, "ocr");
    auto chunk = nlohmann::json::parse(u.plain(b));
    EXPECT_EQ(chunk["machine_id"], "machine");
    frames += chunk["frames"].size();
    ocr += chunk["ocr_records"].size();
    transcripts += chunk["transcriptions"].size();
    access += chunk["accessibility_records"].size();
    ui += chunk["ui_events"].size();
    ranges.emplace_back(chunk["time_start"], chunk["time_end"]);
    // OCR records name frames of their own chunk.
    for (const auto& o : chunk["ocr_records"]) {
      bool found = false;
      for (const auto& f : chunk["frames"]) found |= f["sync_id"] == o["frame_sync_id"];
      EXPECT_TRUE(found);
    }
  }
  EXPECT_EQ(frames, 3u);
  EXPECT_EQ(ocr, 2u);
  EXPECT_EQ(transcripts, 500u);
  EXPECT_EQ(access, 1u);
  EXPECT_EQ(ui, 600u);
  // Page 1: everything but 100 UI events; page 2 holds only UI events, so its range is theirs.
  ASSERT_EQ(ranges.size(), 2u);
  EXPECT_EQ(ranges[0].first, ts(kBase));
  EXPECT_EQ(ranges[1], std::pair(ts(kBase + 2h), ts(kBase + 2h)));
  const auto st = u.state();
  EXPECT_EQ(st.chunks_uploaded, 2u);
  EXPECT_EQ(st.watermark, kCutoff);
}

TEST(ArchiveMetadata, AFailedUploadKeepsTheWatermarkOfTheLastChunk) {
  Upload u;
  std::string sql = "BEGIN;";
  for (int i = 0; i < 700; ++i)
    sql += fmt::format("INSERT INTO ui_events (timestamp, event_type) VALUES ('{}', 'key');", ts(kBase + i * 1s));
  u.sql(sql + "COMMIT;");
  u.cloud_->set_quota_after(1);
  EXPECT_FALSE(u.rt_.run(metadata_phase(*u.db_, *u.manager_, *u.slot_, "m", kNeverArchived, kCutoff)));
  const auto st = u.state();
  EXPECT_EQ(st.chunks_uploaded, 1u);
  EXPECT_EQ(st.watermark, kBase + 499s);  // rows at the cursor's instant are read again
  ASSERT_TRUE(st.last_error);
  EXPECT_TRUE(st.last_error->starts_with("upload: quota exceeded")) << *st.last_error;
}

}  // namespace
}  // namespace vistrel::engine::archive
