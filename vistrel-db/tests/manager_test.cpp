// The manager's own operations: tags, meetings, OCR text, backup, integrity check and
// checkpoints.
#include <fstream>
#include <thread>

#include "vistrel/db/testing/test_util.hpp"

namespace vistrel::db {
namespace {

using namespace std::chrono_literals;
using test::exec;
using test::scalar;

class DbManager : public ::testing::Test {
 protected:
  void SetUp() override {
    logs = test::capture_logs();
    auto cfg = test::test_config();
    cfg.busy_timeout = 100ms;
    db = test::open_db(rt, path, cfg);
    raw = test::open_raw(path, false);
    exec(raw, "PRAGMA foreign_keys = ON");
  }
  void TearDown() override {
    raw = Connection();
    if (db) rt.run(db->close());
    vistrel::log::install(nullptr);
  }
  std::int64_t count(std::string_view sql) { return scalar<std::int64_t>(raw, sql); }
  std::int64_t new_frame(std::string_view full_text = "") {
    auto st =
        raw.prepare("INSERT INTO frames (timestamp, full_text) VALUES ('2024-05-01T10:00:00+00:00', NULLIF(?1, ''))");
    st->bind(1, full_text);
    EXPECT_TRUE(st->execute());
    return raw.last_insert_rowid();
  }
  bool wait_for_log(std::string_view needle) {
    for (int i = 0; i < 500; ++i) {
      if (logs->count(needle) > 0) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }

  test::TempDir dir;
  std::string path = dir.file("db.sqlite");
  std::shared_ptr<test::LogCapture> logs;
  test::TestRuntime rt;
  std::shared_ptr<DatabaseManager> db;
  Connection raw;
};

TEST_F(DbManager, AddTagsIsAllOrNothing) {
  auto frame = new_frame();
  ASSERT_TRUE(rt.run(db->add_tags(frame, TagContentType::Vision, {"work", "urgent"})));
  ASSERT_TRUE(rt.run(db->add_tags(frame, TagContentType::Vision, {"work", "work"})));
  EXPECT_EQ(count("SELECT COUNT(*) FROM tags"), 2);
  EXPECT_EQ(count(fmt::format("SELECT COUNT(*) FROM vision_tags WHERE vision_id = {}", frame)), 2);

  exec(raw, "INSERT INTO audio_chunks (file_path) VALUES ('/a.mp4')");
  auto chunk = raw.last_insert_rowid();
  ASSERT_TRUE(rt.run(db->add_tags(chunk, TagContentType::Audio, {"call"})));
  EXPECT_EQ(count("SELECT COUNT(*) FROM audio_tags"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM vision_tags"), 2);
  ASSERT_TRUE(rt.run(db->add_tags(chunk, TagContentType::Audio, {})));

  // A missing frame fails on the link's foreign key; the tag made on the way is undone.
  auto bad = rt.run(db->add_tags(424242, TagContentType::Vision, {"fresh", "work"}));
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().message.find("FOREIGN KEY"), std::string::npos) << bad.error().to_string();
  EXPECT_EQ(count("SELECT COUNT(*) FROM tags WHERE name = 'fresh'"), 0);
  EXPECT_TRUE(rt.run(db->add_tags(frame, TagContentType::Vision, {"after"}))) << "the write lock was released";
}

TEST_F(DbManager, MeetingUpdatesAndDeletes) {
  EXPECT_EQ(build_meeting_update_sql(MeetingUpdate{}), std::nullopt);
  MeetingUpdate note_only;
  note_only.note = "n";
  EXPECT_EQ(build_meeting_update_sql(note_only), "UPDATE meetings SET note = ? WHERE id = ?2");
  MeetingUpdate all{"a", "b", "c", "d", "e", "f"};
  EXPECT_EQ(build_meeting_update_sql(all),
            "UPDATE meetings SET meeting_start = ?, meeting_end = ?, title = ?, attendees = ?, note = ?, "
            "meeting_app = ? WHERE id = ?7");

  exec(raw, "INSERT INTO meetings (meeting_start, meeting_app) VALUES ('2024-05-01T09:00:00+00:00', 'zoom')");
  auto id = raw.last_insert_rowid();
  MeetingUpdate u;
  u.meeting_start = "2024-05-01T12:00:00.5+02:00";
  u.meeting_end = "when it ends";
  u.title = "Standup";
  u.meeting_app = "meet";
  ASSERT_TRUE(rt.run(db->update_meeting(id, u)));
  auto rec = query_one<MeetingRecord>(raw, std::string(MeetingRecord::kSelect) + " WHERE id = ?1", id);
  ASSERT_TRUE(rec) << rec.error().to_string();
  EXPECT_EQ(rec->meeting_start, "2024-05-01T10:00:00.500+00:00");
  EXPECT_EQ(rec->meeting_end, "when it ends");
  EXPECT_EQ(rec->title, "Standup");
  EXPECT_EQ(rec->meeting_app, "meet");
  EXPECT_EQ(rec->note, std::nullopt);

  ASSERT_TRUE(rt.run(db->update_meeting(id, MeetingUpdate{})));
  ASSERT_TRUE(rt.run(db->update_meeting(9999, note_only)));
  EXPECT_EQ(rt.run(db->delete_meeting(id)), 1);
  EXPECT_EQ(rt.run(db->delete_meeting(id)), 0);
}

TEST_F(DbManager, InsertOcrTextCountsBytesAndFillsOnlyEmptyText) {
  auto empty = new_frame();
  auto filled = new_frame("already here");
  OcrEngine engine{OcrEngine::Kind::Tesseract, {}};
  ASSERT_TRUE(rt.run(db->insert_ocr_text(empty, "", "[]", engine)));
  EXPECT_EQ(count(fmt::format("SELECT text_length FROM ocr_text WHERE frame_id = {}", empty)), 0);
  EXPECT_EQ(count(fmt::format("SELECT COUNT(*) FROM frames WHERE id = {} AND full_text IS NULL", empty)), 1);

  ASSERT_TRUE(rt.run(db->insert_ocr_text(empty, "héllo", "[{\"text\":\"héllo\"}]", engine)));
  EXPECT_EQ(count(fmt::format("SELECT MAX(text_length) FROM ocr_text WHERE frame_id = {}", empty)), 6);
  EXPECT_EQ(scalar<std::string>(raw, fmt::format("SELECT full_text FROM frames WHERE id = {}", empty)), "héllo");
  EXPECT_EQ(count("SELECT COUNT(*) FROM frames_fts WHERE frames_fts MATCH 'héllo'"), 1);

  ASSERT_TRUE(rt.run(db->insert_ocr_text(filled, "other words", "[]", engine)));
  EXPECT_EQ(scalar<std::string>(raw, fmt::format("SELECT full_text FROM frames WHERE id = {}", filled)),
            "already here");
  EXPECT_EQ(scalar<std::string>(raw, fmt::format("SELECT ocr_engine FROM ocr_text WHERE frame_id = {}", filled)),
            "Tesseract");
  EXPECT_EQ(logs->count("OCR text inserted into db successfully"), 3u);
}

TEST_F(DbManager, BackupBindsThePathAndRefusesAnExistingFile) {
  new_frame("kept in the copy");
  auto target = dir.file("it's a backup.sqlite");
  auto r = rt.run(db->backup_to(target));
  ASSERT_TRUE(r) << r.error().to_string();
  auto copy = test::open_raw(target, false);
  EXPECT_EQ(scalar<std::int64_t>(copy, "SELECT COUNT(*) FROM _schema_migrations"), 93);
  EXPECT_EQ(scalar<std::int64_t>(copy, "SELECT COUNT(*) FROM frames"), 1);
  auto again = rt.run(db->backup_to(target));
  EXPECT_FALSE(again);
}

TEST_F(DbManager, IntegrityCheckReportsDamage) {
  // A sound file.
  rt.run(startup_integrity_check(db->read_pool(), path, 0ms));
  EXPECT_EQ(logs->count("startup integrity check: ok"), 1u);

  // A copy with a damaged page.
  auto damaged = dir.file("damaged.sqlite");
  {
    auto c = test::open_raw(damaged);
    exec(c,
         "PRAGMA page_size = 4096; CREATE TABLE t (id INTEGER PRIMARY KEY, v TEXT); "
         "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 3000) "
         "INSERT INTO t (v) SELECT printf('row %d with some padding text', i) FROM n;");
  }
  {
    std::fstream f(damaged, std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(4096 * 10);
    std::string junk(200, '\xA5');
    f.write(junk.data(), static_cast<std::streamsize>(junk.size()));
  }
  PoolOptions o;
  o.path = damaged;
  o.max_connections = 1;
  auto pool = rt.run(ConnectionPool::create(o));
  ASSERT_TRUE(pool) << pool.error().to_string();
  rt.run(startup_integrity_check(*pool, damaged, 0ms));
  auto hits = logs->find("DATABASE CORRUPTION DETECTED at startup.");
  ASSERT_EQ(hits.size(), 1u);
  EXPECT_EQ(hits[0].level, vistrel::log::Level::error);
  EXPECT_NE(hits[0].text().find("db=" + damaged), std::string::npos) << hits[0].text();
  EXPECT_NE(hits[0].text().find("detail="), std::string::npos) << hits[0].text();
}

TEST_F(DbManager, CheckpointUnderAReadTransactionReportsBusy) {
  auto idle = rt.run(db->wal_checkpoint());
  ASSERT_TRUE(idle) << idle.error().to_string();
  EXPECT_EQ(idle->busy, 0);

  for (int i = 0; i < 3; ++i) ASSERT_TRUE(rt.run(db->submit(InsertAudioChunk{"/before", std::nullopt})));
  auto reader = test::open_raw(path, false);
  exec(reader, "BEGIN");
  EXPECT_GE(scalar<std::int64_t>(reader, "SELECT COUNT(*) FROM audio_chunks"), 3);
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(rt.run(db->submit(InsertAudioChunk{"/after", std::nullopt})));
  auto busy = rt.run(db->wal_checkpoint());
  ASSERT_TRUE(busy) << busy.error().to_string();
  EXPECT_EQ(busy->busy, 1);
  EXPECT_GT(busy->log, 0);
  exec(reader, "COMMIT");

  auto done = rt.run(db->wal_checkpoint());
  ASSERT_TRUE(done);
  EXPECT_EQ(*done, (CheckpointResult{0, 0, 0})) << "TRUNCATE leaves an empty log";

  db->start_wal_checkpoint_task();
  EXPECT_TRUE(wait_for_log("wal checkpoint: truncated, checkpointed 0/0 pages")) << "the first tick runs at once";
}

TEST_F(DbManager, StoppedCheckpointTaskFinishesTheRunningCheckpointAndEndsItsWait) {
  // A reader on an older snapshot keeps the first checkpoint busy for the busy time-out.
  auto slow_cfg = test::test_config();
  slow_cfg.busy_timeout = 1500ms;
  rt.run(db->close());
  db = test::open_db(rt, path, slow_cfg);
  ASSERT_TRUE(rt.run(db->submit(InsertAudioChunk{"/before", std::nullopt})));
  auto reader = test::open_raw(path, false);
  exec(reader, "BEGIN");
  EXPECT_GE(scalar<std::int64_t>(reader, "SELECT COUNT(*) FROM audio_chunks"), 1);
  ASSERT_TRUE(rt.run(db->submit(InsertAudioChunk{"/after", std::nullopt})));

  runtime::CancellationToken stop;
  auto task = db->start_wal_checkpoint_task(stop);
  // The first tick is at once; the checkpoint runs once it holds the pool's one connection.
  auto pool = db->read_pool();
  for (int i = 0; i < 500 && !(pool->size() == 1 && pool->idle_count() == 0); ++i) std::this_thread::sleep_for(2ms);
  ASSERT_EQ(pool->idle_count(), 0u);
  stop.cancel();
  auto joined = rt.run(task.join());
  EXPECT_TRUE(joined) << joined.error().to_string();
  EXPECT_EQ(logs->count("wal checkpoint: busy (could not truncate)"), 1u) << "the running checkpoint finished";
  exec(reader, "COMMIT");

  // Stopped between ticks, the task ends at once rather than at the next tick, 300 s away.
  runtime::CancellationToken stop2;
  auto idle = db->start_wal_checkpoint_task(stop2);
  ASSERT_TRUE(wait_for_log("wal checkpoint: truncated, checkpointed"));
  stop2.cancel();
  auto ended = rt.run(runtime::timeout(5s, idle.join()));
  ASSERT_TRUE(ended) << ended.error().to_string();
  EXPECT_TRUE(*ended) << ended->error().to_string();
  auto checkpoints = [&] {
    return logs->count("wal checkpoint: busy (") + logs->count("wal checkpoint: truncated") +
           logs->count("wal checkpoint failed");
  };
  EXPECT_EQ(checkpoints(), 2u) << "no checkpoint after the stop";
}

TEST_F(DbManager, ReadOnlyConnectionRefusesWrites) {
  auto c = rt.run(db->open_read_only_connection());
  ASSERT_TRUE(c) << c.error().to_string();
  EXPECT_TRUE(c->execute_batch("SELECT COUNT(*) FROM frames"));
  EXPECT_FALSE(c->execute_batch("INSERT INTO tags (name) VALUES ('x')"));
}

}  // namespace
}  // namespace vistrel::db
