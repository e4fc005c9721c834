#include <regex>

#include <gtest/gtest.h>

#include "vistrel/db/manager.hpp"
#include "vistrel/db/records.hpp"
#include "vistrel/testing/matchers.hpp"

#include "db_fixture.hpp"

using vistrel::testing::IsOk;

namespace vistrel::db {
namespace {

using test::MigratedDb;
using namespace std::chrono;

UtcTime at(std::string_view text) { return parse_rfc3339(text)->instant; }

// Every stored time text is canonical and every FTS5 index is consistent.
void expect_canonical_and_consistent(Connection& c) {
  static const std::regex canonical(R"(\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}(\.\d{3}|\.\d{6}|\.\d{9})?\+00:00)");
  const std::vector<std::pair<std::string, std::string>> columns = {
      {"frames", "timestamp"},
      {"frames", "synced_at"},
      {"audio_chunks", "timestamp"},
      {"audio_chunks", "last_transcription_attempt_at"},
      {"audio_transcriptions", "timestamp"},
      {"audio_transcriptions", "synced_at"},
      {"ui_events", "timestamp"},
      {"ui_events", "synced_at"},
      {"ocr_text", "synced_at"},
      {"pipe_executions", "started_at"},
  };
  for (const auto& [table, column] : columns) {
    auto texts =
        query_all<std::string>(c, fmt::format("SELECT {} FROM {} WHERE {} IS NOT NULL", column, table, column));
    ASSERT_TRUE(texts) << texts.error().to_string();
    for (const auto& t : *texts) EXPECT_TRUE(std::regex_match(t, canonical)) << table << "." << column << " = " << t;
  }
  for (const char* fts : {"frames_fts", "elements_fts", "ui_events_fts", "audio_transcriptions_fts", "memories_fts"}) {
    auto r = c.execute_batch(fmt::format("INSERT INTO {0}({0}) VALUES('integrity-check')", fts));
    EXPECT_TRUE(r) << fts << ": " << (r ? "" : r.error().to_string());
  }
}

TEST(WriteOps, TagsFollowTheVariantOrder) {
  EXPECT_EQ(std::variant_size_v<WriteOp>, 23u);
  EXPECT_EQ(write_op_tag(InsertAudioChunk{}), 0);
  EXPECT_EQ(write_op_tag(InsertSnapshotFrame{}), 3);
  EXPECT_EQ(write_op_tag(ExecuteSql{}), 12);
  EXPECT_EQ(write_op_tag(ImportUiEvent{}), 18);
  EXPECT_EQ(write_op_tag(AssignSyncIds{}), 20);
  EXPECT_EQ(write_op_tag(MarkSyncedIds{}), 21);
  EXPECT_EQ(write_op_tag(InsertFrameElements{}), 19);
  WriteOp ops[] = {InsertAudioChunk{},
                   InsertAudioTranscription{},
                   InsertAudioChunkWithTranscription{},
                   InsertSnapshotFrame{},
                   InsertVideoChunk{},
                   MarkSynced{},
                   InsertUiEvents{},
                   LinkUiEventToFrame{},
                   DeleteAudioChunks{},
                   AttachFramesToVideoChunk{},
                   ClearSnapshotPaths{},
                   InsertPipeExecution{},
                   ExecuteSql{},
                   PrunePipeExecutions{},
                   ImportVideoFrame{},
                   ImportOcrText{},
                   ImportAudioTranscription{},
                   ImportAccessibilityFrame{},
                   ImportUiEvent{},
                   InsertFrameElements{},
                   AssignSyncIds{},
                   MarkSyncedIds{},
                   GuardedUpdates{}};
  for (int i = 0; i < 23; ++i) EXPECT_EQ(write_op_tag(ops[i]), i);
}

TEST(WriteOps, AudioKinds) {
  MigratedDb db;
  auto c1 = db.apply(InsertAudioChunk{"/a/1.mp4", at("2024-05-01T10:00:00Z")});
  ASSERT_THAT(c1, IsOk());
  EXPECT_EQ(c1->kind, WriteReply::Kind::Id);
  EXPECT_EQ(db.value<std::string>(fmt::format("SELECT timestamp FROM audio_chunks WHERE id = {}", c1->id)),
            "2024-05-01T10:00:00+00:00");
  auto now_chunk = db.apply(InsertAudioChunk{"/a/now.mp4", std::nullopt});
  ASSERT_THAT(now_chunk, IsOk());

  InsertAudioTranscription t;
  t.transcription = "héllo";
  t.transcription_engine = "whisper";
  t.device = "mic";
  t.audio_chunk_id = c1->id;
  t.timestamp = at("2024-05-01T10:00:00.5Z");
  t.is_input_device = true;
  t.start_time = 0.5;
  auto tr = db.apply(t);
  ASSERT_THAT(tr, IsOk());
  EXPECT_GT(tr->id, 0);
  EXPECT_EQ(db.value(fmt::format("SELECT text_length FROM audio_transcriptions WHERE id = {}", tr->id)), 6);
  EXPECT_EQ(db.value<std::string>(fmt::format("SELECT timestamp FROM audio_transcriptions WHERE id = {}", tr->id)),
            "2024-05-01T10:00:00.500+00:00");
  // A duplicate is ignored (Id 0) but the attempt still counts.
  auto dup = db.apply(t);
  ASSERT_THAT(dup, IsOk());
  EXPECT_EQ(*dup, WriteReply::make_id(0));
  EXPECT_EQ(db.value(fmt::format("SELECT transcription_attempts FROM audio_chunks WHERE id = {}", c1->id)), 2);
  EXPECT_EQ(db.value<std::string>(fmt::format("SELECT transcription_status FROM audio_chunks WHERE id = {}", c1->id)),
            "transcribed");

  InsertAudioChunkWithTranscription w;
  w.file_path = "/a/2.mp4";
  w.transcription = " \u3000\t";
  w.transcription_engine = "whisper";
  w.device = "mic";
  w.timestamp = at("2024-05-01T11:00:00Z");
  auto silent = db.apply(w);  // chunk 0: a new chunk first
  ASSERT_THAT(silent, IsOk());
  EXPECT_GT(silent->id, now_chunk->id);
  EXPECT_EQ(
      db.value<std::string>(fmt::format("SELECT transcription_status FROM audio_chunks WHERE id = {}", silent->id)),
      "silent");
  EXPECT_EQ(db.value(fmt::format("SELECT count(*) FROM audio_transcriptions WHERE audio_chunk_id = {}", silent->id)),
            0);

  w.audio_chunk_id = silent->id;
  w.transcription = "real words";
  w.mark_transcribed_only = true;
  auto marked = db.apply(w);
  ASSERT_THAT(marked, IsOk());
  EXPECT_EQ(marked->id, silent->id);
  EXPECT_EQ(db.value(fmt::format("SELECT count(*) FROM audio_transcriptions WHERE audio_chunk_id = {}", silent->id)),
            0);
  EXPECT_EQ(
      db.value<std::string>(fmt::format("SELECT transcription_status FROM audio_chunks WHERE id = {}", silent->id)),
      "transcribed");
  w.mark_transcribed_only = false;
  w.transcription = " padded ";
  ASSERT_TRUE(db.apply(w));
  EXPECT_EQ(db.value<std::string>(
                fmt::format("SELECT transcription FROM audio_transcriptions WHERE audio_chunk_id = {}", silent->id)),
            " padded ");  // stored untrimmed
  EXPECT_EQ(db.value(fmt::format("SELECT transcription_attempts FROM audio_chunks WHERE id = {}", silent->id)), 3);

  EXPECT_EQ(*db.apply(DeleteAudioChunks{{424242}}), WriteReply::done());
  EXPECT_EQ(*db.apply(DeleteAudioChunks{{}}), WriteReply::done());
  ASSERT_TRUE(db.apply(DeleteAudioChunks{{c1->id, silent->id}}));
  EXPECT_EQ(db.value("SELECT count(*) FROM audio_transcriptions"), 0);
  EXPECT_EQ(db.value("SELECT count(*) FROM audio_chunks"), 1);
  expect_canonical_and_consistent(db.conn());
}

TEST(WriteOps, FrameKinds) {
  MigratedDb db;
  InsertSnapshotFrame f;
  f.device_name = "monitor_1";
  f.snapshot_path = "";
  f.timestamp = at("2024-05-01T10:00:00Z");
  f.ocr_text = "text";  // without text_json and engine: no ocr_text row
  auto a = db.apply(f);
  ASSERT_THAT(a, IsOk());
  EXPECT_EQ(db.value(fmt::format("SELECT count(*) FROM frames WHERE id = {} AND name IS NULL AND snapshot_path IS NULL "
                                 "AND video_chunk_id IS NULL AND offset_index = 0",
                                 a->id)),
            1);
  EXPECT_EQ(db.value("SELECT count(*) FROM ocr_text"), 0);

  f.snapshot_path = "/s/b.jpg";
  f.timestamp = at("2024-05-01T10:00:00.5Z");
  f.ocr_text = "grüß";
  f.ocr_text_json = "[]";
  f.ocr_engine = "AppleNative";
  f.window_name = "Win";
  f.focused = true;
  f.capture_trigger = "click";
  f.elements_ref_frame_id = a->id;
  f.full_text = "grüß full";
  auto b = db.apply(f);
  ASSERT_THAT(b, IsOk());
  EXPECT_EQ(db.value<std::string>(fmt::format(
                "SELECT name || '|' || snapshot_path || '|' || timestamp FROM frames WHERE id = {}", b->id)),
            "/s/b.jpg|/s/b.jpg|2024-05-01T10:00:00.500+00:00");
  EXPECT_EQ(
      db.value<std::string>(fmt::format("SELECT app_name || '|' || window_name || '|' || text_length || '|' || focused "
                                        "FROM ocr_text WHERE frame_id = {}",
                                        b->id)),
      "|Win|6|1");

  for (int i = 0; i < 7; ++i) db.frame();  // frames 3..9
  ASSERT_TRUE(db.apply(ClearSnapshotPaths{{9}}));
  auto chunk = db.apply(InsertVideoChunk{"/v/1.mp4", "monitor_1", 0.5});
  ASSERT_THAT(chunk, IsOk());
  {
    test::StatementTrace trace(db.conn());
    ASSERT_EQ(*db.apply(AttachFramesToVideoChunk{{}, chunk->id}), WriteReply::done());
    ASSERT_EQ(*db.apply(ClearSnapshotPaths{{}}), WriteReply::done());
    for (const auto& s : trace.statements) EXPECT_TRUE(s.starts_with("SAVEPOINT") || s.starts_with("RELEASE")) << s;
  }
  test::StatementTrace trace(db.conn());
  ASSERT_TRUE(db.apply(AttachFramesToVideoChunk{{{7, 0}, {9, 1}}, chunk->id}));
  std::vector<std::string> updates;
  for (const auto& s : trace.statements) {
    if (s.starts_with("UPDATE frames")) updates.push_back(s);
  }
  ASSERT_EQ(updates.size(), 1u);
  EXPECT_EQ(
      updates[0],
      "UPDATE frames SET video_chunk_id = ?1, offset_index = CASE id WHEN 7 THEN 0 WHEN 9 THEN 1 ELSE offset_index "
      "END, snapshot_path = NULL WHERE id IN (?,?) AND snapshot_path IS NOT NULL");
  EXPECT_EQ(
      db.value<std::string>(
          "SELECT video_chunk_id || ':' || offset_index || ':' || (snapshot_path IS NULL) FROM frames WHERE id = 7"),
      fmt::format("{}:0:1", chunk->id));
  EXPECT_EQ(db.value("SELECT count(*) FROM frames WHERE id = 9 AND video_chunk_id IS NULL AND offset_index = 0"), 1);

  UiEventRow e;
  e.timestamp = "2024-05-01T12:00:00+02:00";
  e.event_type = "click";
  auto ev = db.apply(InsertUiEvents{{e}});
  ASSERT_THAT(ev, IsOk());
  ASSERT_EQ(ev->ids.size(), 1u);
  ASSERT_EQ(*db.apply(LinkUiEventToFrame{ev->ids[0], 7}), WriteReply::done());
  ASSERT_EQ(*db.apply(LinkUiEventToFrame{ev->ids[0], 8}), WriteReply::done());
  EXPECT_EQ(db.value(fmt::format("SELECT frame_id FROM ui_events WHERE id = {}", ev->ids[0])), 7);
  expect_canonical_and_consistent(db.conn());
}

TEST(WriteOps, UiEventsAndMarkSynced) {
  MigratedDb db;
  std::vector<UiEventRow> rows(3);
  const char* times[] = {"2024-05-01T10:00:00Z", "2024-05-01T12:00:01.25+02:00", "2024-05-01 10:00:02Z"};
  for (int i = 0; i < 3; ++i) {
    rows[i].timestamp = times[i];
    rows[i].event_type = i == 1 ? "app_switch" : "key";
    rows[i].relative_ms = i;
    rows[i].x = i;
    rows[i].element_bounds = R"({"x":1})";
    rows[i].frame_id = std::nullopt;
  }
  auto r = db.apply(InsertUiEvents{rows});
  ASSERT_THAT(r, IsOk());
  ASSERT_EQ(r->kind, WriteReply::Kind::Ids);
  ASSERT_EQ(r->ids.size(), 3u);
  EXPECT_LT(r->ids[0], r->ids[1]);
  EXPECT_EQ(db.value<std::string>(fmt::format("SELECT timestamp FROM ui_events WHERE id = {}", r->ids[1])),
            "2024-05-01T10:00:01.250+00:00");
  EXPECT_EQ(db.value<std::string>(fmt::format("SELECT event_type FROM ui_events WHERE id = {}", r->ids[1])),
            "app_switch");

  // Stamp the first two, then a wider range: already stamped rows keep their stamp.
  ASSERT_TRUE(db.apply(MarkSynced{"2024-06-01T00:00:00Z", "2024-05-01T10:00:00Z", "2024-05-01T12:00:01.25+02:00",
                                  SyncedTable::UiEvents}));
  ASSERT_TRUE(db.apply(
      MarkSynced{"2024-07-01T00:00:00Z", "2024-05-01T00:00:00Z", "2024-05-02T00:00:00Z", SyncedTable::UiEvents}));
  auto stamps = query_all<std::string>(db.conn(), "SELECT synced_at FROM ui_events ORDER BY id");
  ASSERT_THAT(stamps, IsOk());
  EXPECT_EQ(*stamps, (std::vector<std::string>{"2024-06-01T00:00:00+00:00", "2024-06-01T00:00:00+00:00",
                                               "2024-07-01T00:00:00+00:00"}));

  // Frames vs accessibility frames.
  auto plain = db.frame("2024-05-01T10:00:00Z");
  InsertSnapshotFrame af;
  af.snapshot_path = "/acc.jpg";
  af.text_source = "accessibility";
  af.timestamp = at("2024-05-01T10:00:05Z");
  auto acc = db.apply(af);
  ASSERT_THAT(acc, IsOk());
  ASSERT_TRUE(db.apply(MarkSynced{"2024-08-01T00:00:00Z", "2024-05-01T00:00:00Z", "2024-05-02T00:00:00Z",
                                  SyncedTable::AccessibilityFrames}));
  EXPECT_EQ(db.value(fmt::format("SELECT synced_at IS NULL FROM frames WHERE id = {}", plain)), 1);
  ASSERT_TRUE(db.apply(
      MarkSynced{"2024-09-01T00:00:00Z", "2024-05-01T00:00:00Z", "2024-05-02T00:00:00Z", SyncedTable::Frames}));
  EXPECT_EQ(db.value<std::string>(fmt::format("SELECT synced_at FROM frames WHERE id = {}", plain)),
            "2024-09-01T00:00:00+00:00");
  EXPECT_EQ(db.value<std::string>(fmt::format("SELECT synced_at FROM frames WHERE id = {}", acc->id)),
            "2024-08-01T00:00:00+00:00");
  // Imported rows are stamped with the time of the import.
  auto imported =
      db.apply(ImportAccessibilityFrame{"s1", "m1", "2024-05-01T10:00:00Z", "App", "text", "Win", std::nullopt});
  ASSERT_THAT(imported, IsOk());
  EXPECT_EQ(
      db.value(fmt::format("SELECT synced_at IS NOT NULL AND text_source = 'accessibility' FROM frames WHERE id = {}",
                           imported->id)),
      1);
  expect_canonical_and_consistent(db.conn());
}

TEST(WriteOps, SyncIdsAreGivenOnceAndStampsGoByRowId) {
  MigratedDb db;
  const auto a = db.frame("2024-05-01T10:00:00Z");
  const auto b = db.frame("2024-05-01T10:00:00Z");
  const auto c = db.frame("2024-05-01T10:00:00Z");
  test::exec(db.conn(), fmt::format("INSERT INTO ocr_text (frame_id, text) VALUES ({0}, 'x'), ({0}, 'y')", a));
  auto given = db.apply(AssignSyncIds{SyncIdTable::Frames, {{a, "id-a"}, {b, "id-b"}}});
  ASSERT_THAT(given, IsOk());
  EXPECT_EQ(*given, WriteReply::make_changes(2));
  // A second packing keeps the first ids; a row that is gone changes nothing.
  given = db.apply(AssignSyncIds{SyncIdTable::Frames, {{a, "other"}, {c, "id-c"}, {9999, "id-gone"}}});
  ASSERT_THAT(given, IsOk());
  EXPECT_EQ(*given, WriteReply::make_changes(1));
  auto ids = query_all<std::string>(db.conn(), "SELECT sync_id FROM frames ORDER BY id");
  ASSERT_THAT(ids, IsOk());
  EXPECT_EQ(*ids, (std::vector<std::string>{"id-a", "id-b", "id-c"}));
  // OCR rows by rowid.
  ASSERT_THAT(db.apply(AssignSyncIds{SyncIdTable::OcrText, {{2, "ocr-2"}}}), IsOk());
  EXPECT_EQ(db.value<std::string>("SELECT COALESCE(sync_id, '-') FROM ocr_text ORDER BY rowid LIMIT 1"), "-");
  EXPECT_EQ(db.value<std::string>("SELECT sync_id FROM ocr_text WHERE rowid = 2"), "ocr-2");

  // Three frames of one timestamp: only the listed ones are stamped, a stamped one keeps its time.
  auto stamped = db.apply(MarkSyncedIds{SyncIdTable::Frames, "2024-06-01T00:00:00Z", {a}});
  ASSERT_THAT(stamped, IsOk());
  EXPECT_EQ(*stamped, WriteReply::make_changes(1));
  stamped = db.apply(MarkSyncedIds{SyncIdTable::Frames, "2024-07-01T00:00:00Z", {a, b}});
  ASSERT_THAT(stamped, IsOk());
  EXPECT_EQ(*stamped, WriteReply::make_changes(1));
  auto stamps = query_all<std::string>(db.conn(), "SELECT COALESCE(synced_at, '-') FROM frames ORDER BY id");
  ASSERT_THAT(stamps, IsOk());
  EXPECT_EQ(*stamps, (std::vector<std::string>{"2024-06-01T00:00:00+00:00", "2024-07-01T00:00:00+00:00", "-"}));
  EXPECT_EQ(*db.apply(MarkSyncedIds{SyncIdTable::UiEvents, "2024-07-01T00:00:00Z", {}}), WriteReply::make_changes(0));
}

TEST(WriteOps, PipeKindsAndExecuteSql) {
  MigratedDb db;
  auto first = db.apply(InsertPipeExecution{"a", "manual", "m", "2024-05-01T12:00:00+02:00", std::nullopt});
  ASSERT_THAT(first, IsOk());
  EXPECT_EQ(db.value<std::string>(fmt::format("SELECT status || '|' || started_at || '|' || (provider IS NULL) FROM "
                                              "pipe_executions WHERE id = {}",
                                              first->id)),
            "queued|2024-05-01T10:00:00+00:00|1");
  for (int i = 0; i < 24; ++i)
    ASSERT_TRUE(db.apply(InsertPipeExecution{"a", "cron", "m", "2024-05-01T10:00:00Z", "p"}));
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(db.apply(InsertPipeExecution{"b", "cron", "m", "2024-05-01T10:00:00Z", "p"}));
  ASSERT_EQ(*db.apply(PrunePipeExecutions{20}), WriteReply::make_changes(5));
  EXPECT_EQ(db.value("SELECT count(*) FROM pipe_executions WHERE pipe_name = 'a'"), 20);
  EXPECT_EQ(db.value("SELECT min(id) FROM pipe_executions WHERE pipe_name = 'a'"), first->id + 5);
  EXPECT_EQ(db.value("SELECT count(*) FROM pipe_executions WHERE pipe_name = 'b'"), 3);
  ASSERT_EQ(*db.apply(PrunePipeExecutions{0}), WriteReply::make_changes(23));
  EXPECT_EQ(db.value("SELECT count(*) FROM pipe_executions"), 0);

  auto id = db.apply(InsertPipeExecution{"c", "manual", "m", "2024-05-01T10:00:00Z", std::nullopt});
  ExecuteSql ok{"UPDATE pipe_executions SET status = ?1, exit_code = ?2, error_type = ?3 WHERE id = ?4 -- done\n ; ",
                {std::string("done"), std::optional<std::int32_t>(0), std::optional<std::string>(), id->id}};
  ASSERT_EQ(*db.apply(ok), WriteReply::make_changes(1));
  EXPECT_EQ(db.value<std::string>("SELECT status || exit_code || (error_type IS NULL) FROM pipe_executions"), "done01");
  // An update that matches nothing changes 0 rows and still succeeds.
  ExecuteSql none{"UPDATE pipe_executions SET status = 'x' WHERE id = ?1", {std::int64_t{987654}}};
  EXPECT_EQ(*db.apply(none), WriteReply::make_changes(0));
  // More than one statement is an error and runs nothing.
  ExecuteSql two{"UPDATE pipe_executions SET status = 'x'; DELETE FROM pipe_executions", {}};
  auto bad = db.apply(two);
  ASSERT_FALSE(bad);
  EXPECT_EQ(db.value("SELECT count(*) FROM pipe_executions WHERE status = 'done'"), 1);
  EXPECT_FALSE(db.apply(ExecuteSql{"  -- nothing  ", {}}));
  // A trigger body holds semicolons but is one statement.
  ASSERT_TRUE(
      db.apply(ExecuteSql{"CREATE TRIGGER t1 AFTER INSERT ON pipe_executions BEGIN SELECT 1; SELECT 2; END", {}}));
}

TEST(WriteOps, ImportKinds) {
  MigratedDb db;
  ImportVideoFrame v{"sync-1", "machine-1", "2024-05-01T12:00:00+02:00", "monitor", "App", std::nullopt, "https://x",
                     3};
  auto f = db.apply(v);
  ASSERT_THAT(f, IsOk());
  EXPECT_GT(f->id, 0);
  EXPECT_EQ(db.value<std::string>("SELECT file_path FROM video_chunks"), "cloud://sync-1");
  EXPECT_EQ(
      db.value<std::string>(fmt::format("SELECT timestamp || '|' || offset_index FROM frames WHERE id = {}", f->id)),
      "2024-05-01T10:00:00+00:00|3");
  auto again = db.apply(v);
  ASSERT_THAT(again, IsOk());
  EXPECT_EQ(*again, WriteReply::make_id(0));
  EXPECT_EQ(db.value("SELECT count(*) FROM frames"), 1);

  auto o = db.apply(ImportOcrText{"ocr words", "App", "sync-o", std::nullopt, f->id, true});
  ASSERT_THAT(o, IsOk());
  EXPECT_EQ(*o, WriteReply::make_id(f->id));
  EXPECT_EQ(db.value("SELECT count(*) FROM ocr_text WHERE window_name IS NULL AND focused = 1"), 1);

  auto a =
      db.apply(ImportAudioTranscription{7, "sync-a", "machine-1", "2024-05-01T10:00:00Z", "hello there", "mic", true});
  ASSERT_THAT(a, IsOk());
  EXPECT_EQ(db.value<std::string>(fmt::format("SELECT file_path FROM audio_chunks WHERE id = {}", a->id)),
            "cloud://sync-a");
  EXPECT_EQ(db.value(fmt::format("SELECT speaker_id FROM audio_transcriptions WHERE audio_chunk_id = {}", a->id)), 7);

  ImportUiEvent u;
  u.frame_id = f->id;
  u.timestamp = "2024-05-01T10:00:00Z";
  u.event_type = "text";
  u.text_content = "typed";
  u.x = 1;
  u.key_code = 13;
  u.relative_ms = 99;
  u.app_pid = 321;
  u.element_bounds = R"({"x":0})";
  u.element_automation_id = "auto";
  u.sync_id = "sync-u";
  u.machine_id = "machine-2";
  auto ue = db.apply(u);
  ASSERT_THAT(ue, IsOk());
  EXPECT_EQ(
      db.value<std::string>(fmt::format(
          "SELECT event_type || text_content || x || key_code || relative_ms || app_pid || element_bounds || "
          "element_automation_id || frame_id || sync_id || machine_id || (y IS NULL) FROM ui_events WHERE id = {}",
          ue->id)),
      fmt::format("texttyped11399321{{\"x\":0}}auto{}sync-umachine-21", f->id));
  expect_canonical_and_consistent(db.conn());
}

TEST(WriteOps, AFailingOpLeavesNothingBehind) {
  MigratedDb db;
  test::exec(
      db.conn(),
      "CREATE TRIGGER boom_ui BEFORE INSERT ON ui_events WHEN NEW.event_type = 'boom' BEGIN SELECT RAISE(ABORT, "
      "'boom'); END;"
      "CREATE TRIGGER boom_ocr BEFORE INSERT ON ocr_text WHEN NEW.text = 'boom' BEGIN SELECT RAISE(ABORT, 'boom'); END;"
      "CREATE TRIGGER boom_at BEFORE INSERT ON audio_transcriptions WHEN NEW.transcription = 'boom' BEGIN SELECT "
      "RAISE(ABORT, 'boom'); END;");
  std::vector<UiEventRow> rows(3);
  for (auto& r : rows) {
    r.timestamp = "2024-05-01T10:00:00Z";
    r.event_type = "click";
  }
  rows[2].event_type = "boom";
  auto ui = db.apply(InsertUiEvents{rows});
  ASSERT_FALSE(ui);
  EXPECT_NE(ui.error().message.find("boom"), std::string::npos);
  EXPECT_EQ(db.value("SELECT count(*) FROM ui_events"), 0);

  InsertSnapshotFrame f;
  f.snapshot_path = "/s.jpg";
  f.ocr_text = "boom";
  f.ocr_text_json = "[]";
  f.ocr_engine = "x";
  ASSERT_FALSE(db.apply(f));
  EXPECT_EQ(db.value("SELECT count(*) FROM frames"), 0);

  InsertAudioChunkWithTranscription w;
  w.file_path = "/a.mp4";
  w.transcription = "boom";
  ASSERT_FALSE(db.apply(w));
  EXPECT_EQ(db.value("SELECT count(*) FROM audio_chunks"), 0);
}

// Through the real write queue: the failing op gets its error, the others commit.
TEST(WriteOps, QueueAppliesEachOpInItsOwnSavepoint) {
  test::TempDir dir;
  test::TestRuntime rt;
  auto db = test::open_db(rt, dir.file("db.sqlite"));
  auto run = [&](WriteOp op) { return rt.run(db->submit(std::move(op))); };
  ASSERT_TRUE(
      run(ExecuteSql{"CREATE TRIGGER boom_ui BEFORE INSERT ON ui_events WHEN NEW.event_type = 'boom' BEGIN "
                     "SELECT RAISE(ABORT, 'boom'); END",
                     {}}));
  std::vector<UiEventRow> rows(3);
  for (auto& r : rows) {
    r.timestamp = "2024-05-01T10:00:00Z";
    r.event_type = "click";
  }
  auto good = run(InsertUiEvents{rows});
  ASSERT_THAT(good, IsOk());
  rows[2].event_type = "boom";
  auto bad = run(InsertUiEvents{rows});
  ASSERT_FALSE(bad);
  auto after = run(InsertAudioChunk{"/x.mp4", std::nullopt});
  ASSERT_THAT(after, IsOk());
  auto n =
      test::on_read(rt, db, [](Connection& c) { return query_one<std::int64_t>(c, "SELECT count(*) FROM ui_events"); });
  ASSERT_THAT(n, IsOk());
  EXPECT_EQ(*n, 3);
  rt.run(db->close());
}

}  // namespace
}  // namespace vistrel::db
