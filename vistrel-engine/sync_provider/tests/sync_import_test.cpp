// Importing other machines' chunks into a migrated database: rows as written, what is skipped,
// failures part-way, concurrent imports, and the imported rows as search and frame serving see
// them (route harness).
#include <atomic>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sqlite3.h>

#include "vistrel/db/migrate.hpp"
#include "vistrel/db/testing/test_util.hpp"
#include "vistrel/engine/sync_provider/provider.hpp"
#include "vistrel/runtime/task.hpp"
#include "vistrel/testing/log_capture.hpp"
#include "vistrel/testing/matchers.hpp"

#include "../../routes/tests/route_harness.hpp"

namespace vistrel::engine::sync_provider {
namespace {

using sync::FrameRecord;
using sync::OcrRecord;
using sync::SyncChunk;
using vistrel::testing::HasErrorKind;
using vistrel::testing::IsOk;

// Statements that name a sync id, counted on every connection opened after the first use.
std::atomic<int> g_sync_statements{0};
int on_trace(unsigned, void*, void* stmt, void*) {
  const char* sql = sqlite3_sql(static_cast<sqlite3_stmt*>(stmt));
  if (sql && std::string_view(sql).find("sync_id") != std::string_view::npos) ++g_sync_statements;
  return 0;
}
int install_trace(sqlite3* db, char**, const sqlite3_api_routines*) {
  sqlite3_trace_v2(db, SQLITE_TRACE_STMT, on_trace, nullptr);
  return SQLITE_OK;
}
const bool g_traced = [] {
  sqlite3_auto_extension(reinterpret_cast<void (*)()>(install_trace));
  return true;
}();

std::string id() { return sync::new_sync_id(); }

FrameRecord frame(std::string sync_id, std::string ts = "2026-03-01T10:00:00+00:00") {
  return {std::move(sync_id), std::move(ts), 2, "Editor", "Draft", std::nullopt, "display-1", std::nullopt};
}

class SyncImport : public ::testing::Test {
 protected:
  db::test::TempDir dir_;
  db::test::TestRuntime rt_;
  std::shared_ptr<db::DatabaseManager> db_ = db::test::open_db(rt_, (dir_.path() / "db.sqlite").string());
  db::Connection raw_ = db::test::open_raw((dir_.path() / "db.sqlite").string(), false);
  EngineSyncProvider provider_{"machine-b", db_};

  ~SyncImport() override { rt_.run(db_->close()); }

  std::expected<ImportStats, sync::SyncError> import(const SyncChunk& c) { return rt_.run(provider_.import_chunk(c)); }
  template <class T = std::int64_t>
  T value(std::string_view sql) {
    return db::test::scalar<T>(raw_, sql);
  }
  SyncChunk chunk() {
    SyncChunk c;
    c.machine_id = "machine-a";
    c.time_start = "2026-03-01T10:00:00+00:00";
    c.time_end = "2026-03-01T10:05:00+00:00";
    return c;
  }
};

TEST_F(SyncImport, WritesEveryKindAsTheStoredFormAndSkipsItOnTheSecondRun) {
  auto c = chunk();
  const auto f1 = id(), f2 = id();
  c.frames = {frame(f1, "2026-03-01T12:00:00+02:00"), frame(f2)};
  c.frames[1].app_name.reset();
  c.frames[1].window_name.reset();
  const auto o1 = id(), o2 = id(), o3 = id();
  c.ocr_records = {{o1, f1, "quarterly zanzibar figures", true, "Own App", std::nullopt},
                   {o2, f1, "second text", false, std::nullopt, std::nullopt},
                   {o3, f2, "bare frame text", false, std::nullopt, std::nullopt}};
  const auto t1 = id();
  c.transcriptions = {{t1, "2026-03-01T10:01:00Z", "hello there", "mic", true, 41}};
  const auto a1 = id();
  c.accessibility_records = {{a1, "2026-03-01T10:02:00+00:00", "Browser", "", "tree words", "https://x"}};
  sync::UiEventSyncRecord linked, unlinked;
  linked.sync_id = id();
  linked.timestamp = "2026-03-01T10:03:00+00:00";
  linked.event_type = "click";
  linked.relative_ms = 5;
  linked.frame_id = 57;
  linked.frame_sync_id = f2;
  unlinked = linked;
  unlinked.sync_id = id();
  unlinked.frame_sync_id = id();  // names no frame here
  c.ui_events = {linked, unlinked};

  auto first = import(c);
  ASSERT_THAT(first, IsOk());
  EXPECT_EQ(*first, (ImportStats{2, 3, 1, 1, 2, 0}));

  // Frames: placeholder chunks of their own, UTC timestamps, synced and from machine-a.
  EXPECT_EQ(value<std::string>(fmt::format("SELECT v.file_path || '|' || f.timestamp || '|' || f.machine_id || '|' || "
                                           "f.offset_index || '|' || (f.synced_at IS NOT NULL) FROM frames f JOIN "
                                           "video_chunks v ON v.id = f.video_chunk_id WHERE f.sync_id = '{}'",
                                           f1)),
            fmt::format("cloud://{}|2026-03-01T10:00:00+00:00|machine-a|2|1", f1));
  // OCR: names from the record, else its frame, else '' and NULL; the frame's text is filled.
  EXPECT_EQ(value<std::string>(fmt::format("SELECT app_name || '|' || IFNULL(window_name, 'NULL') FROM ocr_text WHERE "
                                           "sync_id = '{}'",
                                           o1)),
            "Own App|Draft");
  EXPECT_EQ(value<std::string>(fmt::format(
                "SELECT app_name || '|' || IFNULL(window_name, 'NULL') FROM ocr_text WHERE sync_id = '{}'", o2)),
            "Editor|Draft");
  EXPECT_EQ(value<std::string>(fmt::format(
                "SELECT app_name || '|' || IFNULL(window_name, 'NULL') FROM ocr_text WHERE sync_id = '{}'", o3)),
            "|NULL");
  EXPECT_EQ(value<std::string>(fmt::format("SELECT full_text FROM frames WHERE sync_id = '{}'", f1)),
            "quarterly zanzibar figures");
  // Transcriptions: their own audio chunk, the speaker of the other database not kept.
  EXPECT_EQ(value<std::string>(fmt::format("SELECT c.file_path || '|' || t.timestamp || '|' || (t.speaker_id IS NULL) "
                                           "FROM audio_transcriptions t JOIN audio_chunks c ON c.id = "
                                           "t.audio_chunk_id WHERE t.sync_id = '{}'",
                                           t1)),
            fmt::format("cloud://{}|2026-03-01T10:01:00+00:00|1", t1));
  EXPECT_EQ(value(fmt::format("SELECT COUNT(*) FROM frames WHERE sync_id = '{}' AND text_source = 'accessibility' "
                              "AND video_chunk_id IS NULL AND full_text = 'tree words'",
                              a1)),
            1);
  // UI events: linked through the frame's sync id, never through the other database's row id.
  const auto f2_local = value(fmt::format("SELECT id FROM frames WHERE sync_id = '{}'", f2));
  EXPECT_EQ(value(fmt::format("SELECT frame_id FROM ui_events WHERE sync_id = '{}'", linked.sync_id)), f2_local);
  EXPECT_EQ(value(fmt::format("SELECT frame_id IS NULL FROM ui_events WHERE sync_id = '{}'", unlinked.sync_id)), 1);
  EXPECT_EQ(value("SELECT COUNT(*) FROM ui_events WHERE synced_at IS NOT NULL AND machine_id = 'machine-a'"), 2);
  EXPECT_EQ(value<std::string>("SELECT group_concat(file_path) FROM (SELECT file_path FROM video_chunks UNION ALL "
                               "SELECT file_path FROM audio_chunks) WHERE file_path NOT LIKE 'cloud://%'"),
            "");

  auto second = import(c);
  ASSERT_THAT(second, IsOk());
  EXPECT_EQ(*second, (ImportStats{0, 0, 0, 0, 0, 9}));
  EXPECT_EQ(value("SELECT COUNT(*) FROM frames"), 3);
  EXPECT_EQ(value("SELECT COUNT(*) FROM ocr_text"), 3);
  EXPECT_EQ(value("SELECT COUNT(*) FROM video_chunks"), 2);
  EXPECT_EQ(value("SELECT COUNT(*) FROM audio_chunks"), 1);
  db::test::exec(raw_, "INSERT INTO frames_fts(frames_fts) VALUES ('integrity-check')");
}

TEST_F(SyncImport, OcrRecordsFindTheirFramesOnlyInTheirOwnChunk) {
  auto c = chunk();
  const auto f = id();
  c.frames = {frame(f)};
  ASSERT_THAT(import(c), IsOk());

  // The frames came earlier: the new OCR records link to them.
  auto later = chunk();
  later.frames = {frame(f)};
  later.ocr_records = {{id(), f, "late text", false, std::nullopt, std::nullopt}};
  auto r = import(later);
  ASSERT_THAT(r, IsOk());
  EXPECT_EQ(*r, (ImportStats{0, 1, 0, 0, 0, 1}));
  EXPECT_EQ(value(fmt::format("SELECT COUNT(*) FROM ocr_text o JOIN frames f ON f.id = o.frame_id WHERE f.sync_id = "
                              "'{}'",
                              f)),
            1);

  // A frame of the local database, not of the chunk: the OCR record is skipped.
  auto orphan = chunk();
  orphan.ocr_records = {{id(), f, "orphan", false, std::nullopt, std::nullopt}};
  r = import(orphan);
  ASSERT_THAT(r, IsOk());
  EXPECT_EQ(*r, (ImportStats{0, 0, 0, 0, 0, 1}));
}

TEST_F(SyncImport, AnOwnChunkRunsNoStatement) {
  ASSERT_TRUE(g_traced);
  auto c = chunk();
  c.machine_id = "machine-b";
  c.frames = {frame(id())};
  c.ocr_records = {{id(), c.frames[0].sync_id, "x", false, std::nullopt, std::nullopt}};
  c.transcriptions = {{id(), "t", "x", "mic", true, std::nullopt}};
  // The counter sees this database's statements.
  auto probe = chunk();
  probe.frames = {frame(id())};
  const int before_probe = g_sync_statements.load();
  ASSERT_THAT(import(probe), IsOk());
  ASSERT_GT(g_sync_statements.load(), before_probe);

  const int before = g_sync_statements.load();
  auto r = import(c);
  ASSERT_THAT(r, IsOk());
  EXPECT_EQ(*r, (ImportStats{0, 0, 0, 0, 0, 3}));
  EXPECT_EQ(g_sync_statements.load(), before);
  EXPECT_EQ(value("SELECT COUNT(*) FROM frames WHERE machine_id = 'machine-b'"), 0);
}

TEST_F(SyncImport, TheFirstFailingWriteEndsTheImportAndKeepsWhatCameBefore) {
  db::test::exec(raw_,
                 "CREATE TRIGGER boom_ocr BEFORE INSERT ON ocr_text WHEN NEW.text = 'third' BEGIN SELECT "
                 "RAISE(ABORT, 'refused by test'); END");
  auto c = chunk();
  const auto f = id();
  c.frames = {frame(f)};
  for (const char* t : {"first", "second", "third", "fourth"})
    c.ocr_records.push_back({id(), f, t, false, std::nullopt, std::nullopt});
  c.transcriptions = {{id(), "2026-03-01T10:00:00Z", "after", "mic", true, std::nullopt}};
  auto r = import(c);
  ASSERT_THAT(r, HasErrorKind(sync::SyncErrorKind::Database));
  EXPECT_TRUE(r.error().to_string().starts_with("database error: failed to insert OCR: ")) << r.error().to_string();
  EXPECT_NE(r.error().message.find("refused by test"), std::string::npos);
  EXPECT_EQ(value("SELECT COUNT(*) FROM frames"), 1);
  EXPECT_EQ(value<std::string>("SELECT group_concat(text, ',') FROM ocr_text"), "first,second");
  EXPECT_EQ(value("SELECT COUNT(*) FROM audio_transcriptions"), 0);

  // Without the fault a second import goes on where the first stopped.
  db::test::exec(raw_, "DROP TRIGGER boom_ocr");
  auto again = import(c);
  ASSERT_THAT(again, IsOk());
  EXPECT_EQ(*again, (ImportStats{0, 2, 1, 0, 0, 3}));

  // A UI event without relative_ms breaks the column's NOT NULL.
  auto ui = chunk();
  sync::UiEventSyncRecord e;
  e.sync_id = id();
  e.timestamp = "2026-03-01T10:00:00Z";
  e.event_type = "click";
  ui.ui_events = {e};
  auto bad = import(ui);
  ASSERT_THAT(bad, HasErrorKind(sync::SyncErrorKind::Database));
  EXPECT_TRUE(bad.error().message.starts_with("failed to insert ui_event: ")) << bad.error().message;
}

TEST_F(SyncImport, InvalidSyncIdsAreSkippedWithAWarning) {
  vistrel::testing::ScopedLogCapture logs;
  auto c = chunk();
  const std::string path_like = "../../../../etc/passwd-and-a-much-longer-tail-than-forty";
  std::string accents;
  for (int i = 0; i < 41; ++i) accents += "\u00e9";
  c.frames = {frame(path_like), frame("6F9619FF-8B86-4011-B42D-00C04FC964FF"), frame(id()), frame(accents)};
  c.transcriptions = {{"", "2026-03-01T10:00:00Z", "x", "mic", true, std::nullopt}};
  auto r = import(c);
  ASSERT_THAT(r, IsOk());
  EXPECT_EQ(*r, (ImportStats{1, 0, 0, 0, 0, 4}));
  EXPECT_EQ(
      logs->count(log::Level::warn, "sync import: invalid sync_id '../../../../etc/passwd-and-a-much-longer' skipped"),
      1u);
  // Forty characters, not bytes.
  EXPECT_EQ(logs->count(log::Level::warn, "invalid sync_id '" + accents.substr(0, 80) + "' skipped"), 1u);
  EXPECT_EQ(value("SELECT COUNT(*) FROM video_chunks WHERE file_path NOT GLOB 'cloud://[0-9a-f]*'"), 0);
  EXPECT_TRUE(is_canonical_sync_id(id()));
  EXPECT_FALSE(is_canonical_sync_id("6f9619ff-8b86-4011-b42d-00c04fc964f"));
  EXPECT_FALSE(is_canonical_sync_id("6f9619ff08b86-4011-b42d-00c04fc964ff"));
}

TEST_F(SyncImport, ConcurrentImportsOfOneChunkWriteEachRecordOnce) {
  auto c = chunk();
  for (int i = 0; i < 20; ++i) {
    c.frames.push_back(frame(id()));
    c.ocr_records.push_back(
        {id(), c.frames.back().sync_id, fmt::format("text {}", i), false, std::nullopt, std::nullopt});
    c.transcriptions.push_back({id(), "2026-03-01T10:00:00Z", "words", "mic", true, std::nullopt});
  }
  std::vector<runtime::JoinHandle<std::expected<ImportStats, sync::SyncError>>> runs;
  for (int i = 0; i < 4; ++i) runs.push_back(rt_.rt().spawn("import", provider_.import_chunk(c)));
  std::uint64_t imported = 0, skipped = 0;
  for (auto& h : runs) {
    auto r = rt_.run(h.join());
    ASSERT_TRUE(r);
    ASSERT_THAT(*r, IsOk());
    imported += (*r)->imported();
    skipped += (*r)->skipped;
  }
  EXPECT_EQ(imported, 60u);
  EXPECT_EQ(skipped, 180u);
  EXPECT_EQ(value("SELECT COUNT(*) FROM frames"), 20);
  EXPECT_EQ(value("SELECT COUNT(*) FROM ocr_text"), 20);
  EXPECT_EQ(value("SELECT COUNT(*) FROM audio_chunks"), 20);
}

TEST_F(SyncImport, TheIndexesRefuseASecondRowWithASyncId) {
  // What an import that slipped past the existence check would write.
  const auto s = id();
  auto first = rt_.run(db_->submit(
      db::WriteOp(db::ImportAccessibilityFrame{s, "m", "2026-03-01T10:00:00Z", "a", "t", "w", std::nullopt})));
  ASSERT_THAT(first, IsOk());
  EXPECT_GT(first->id, 0);
  auto frame_twice =
      rt_.run(db_->submit(db::WriteOp(db::ImportVideoFrame{s, "m", "2026-03-01T10:00:00Z", "d", {}, {}, {}, 0})));
  ASSERT_THAT(frame_twice, IsOk());
  EXPECT_EQ(frame_twice->id, 0);
  EXPECT_EQ(value(fmt::format("SELECT COUNT(*) FROM video_chunks WHERE sync_id = '{}'", s)), 0)
      << "the placeholder made for the refused frame is gone";
  const auto t = id();
  for (int i = 0; i < 2; ++i)
    ASSERT_THAT(rt_.run(db_->submit(db::WriteOp(
                    db::ImportAudioTranscription{std::nullopt, t, "m", "2026-03-01T10:00:00Z", "x", "mic", true}))),
                IsOk());
  EXPECT_EQ(value(fmt::format("SELECT COUNT(*) FROM audio_transcriptions WHERE sync_id = '{}'", t)), 1);
  EXPECT_EQ(value(fmt::format("SELECT COUNT(*) FROM audio_chunks WHERE sync_id = '{}'", t)), 1);
}

TEST(SyncImportMigration, DuplicateSyncIdsOfOldDataLoseTheirIdFirst) {
  db::test::TempDir dir;
  db::test::TestRuntime rt;
  const auto path = (dir.path() / "db.sqlite").string();
  // Every migration before the one that makes sync ids unique (later ones may follow it).
  auto older = std::make_shared<std::vector<db::Migration>>(db::embedded_migrations());
  std::erase_if(*older, [](const db::Migration& m) { return m.version >= 20260612090000; });
  {
    auto cfg = db::test::test_config();
    cfg.migrations = older;
    auto d = db::test::open_db(rt, path, cfg);
    rt.run(d->close());
  }
  {
    auto raw = db::test::open_raw(path, false);
    db::test::exec(raw,
                   "INSERT INTO frames (timestamp, sync_id) VALUES ('2026-01-01T00:00:00+00:00', 'dup'), "
                   "('2026-01-01T00:00:01+00:00', 'dup'), ('2026-01-01T00:00:02+00:00', 'one');"
                   "INSERT INTO ui_events (timestamp, event_type, sync_id) VALUES ('2026-01-01T00:00:00+00:00', 'k', "
                   "'u'), ('2026-01-01T00:00:00+00:00', 'k', 'u');");
  }
  auto d = db::test::open_db(rt, path);
  auto raw = db::test::open_raw(path, false);
  EXPECT_EQ(db::test::scalar<std::string>(raw,
                                          "SELECT group_concat(IFNULL(sync_id, 'NULL'), ',') FROM (SELECT sync_id "
                                          "FROM frames ORDER BY id)"),
            "dup,NULL,one");
  EXPECT_EQ(db::test::scalar<std::int64_t>(raw, "SELECT COUNT(sync_id) FROM ui_events"), 1);
  EXPECT_EQ(db::test::scalar<std::int64_t>(
                raw,
                "SELECT COUNT(*) FROM sqlite_master WHERE name IN ('idx_frames_unsynced', "
                "'idx_audio_transcriptions_unsynced', 'idx_audio_chunks_sync_id') OR (name LIKE 'idx_%_sync_id' "
                "AND sql LIKE 'CREATE UNIQUE INDEX%')"),
            8);
  rt.run(d->close());
}

TEST(SyncImportRoutes, ImportedRowsAreFoundAndServedAsRemote) {
  routes::test::RouteHarness h(false);
  EngineSyncProvider provider("machine-b", h.fx().db().shared_from_this());
  SyncChunk c;
  c.machine_id = "machine-a";
  const auto f = id();
  c.frames = {frame(f, "2024-05-01T10:00:00+00:00")};
  c.ocr_records = {{id(), f, "xylophonic invoice", false, std::nullopt, std::nullopt}};
  auto r = h.fx().run(provider.import_chunk(c));
  ASSERT_THAT(r, IsOk());
  ASSERT_EQ(r->imported(), 2u);
  h.sql("INSERT INTO frames_fts(frames_fts) VALUES ('integrity-check')");

  auto found = h.get(routes::test::utc_form("/search?q=xylophonic&content_type=ocr"));
  ASSERT_EQ(found.status, 200) << found.body;
  auto j = found.json();
  ASSERT_EQ(j["data"].size(), 1u) << found.body;
  EXPECT_NE(j["data"][0].dump().find("xylophonic invoice"), std::string::npos) << found.body;

  const auto local = h.scalar<std::int64_t>(fmt::format("SELECT id FROM frames WHERE sync_id = '{}'", f));
  auto frame_reply = h.get(fmt::format("/frames/{}", local));
  EXPECT_EQ(frame_reply.status, 404);
  EXPECT_EQ(frame_reply.json()["error_type"], "remote_device") << frame_reply.body;
}

}  // namespace
}  // namespace vistrel::engine::sync_provider
