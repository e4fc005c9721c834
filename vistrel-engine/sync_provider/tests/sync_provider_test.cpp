// The upload side of the engine's provider on a migrated database: what a pending chunk holds,
// which rows its stamp covers, and that a chunk packed again names the same records.
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "vistrel/db/testing/test_util.hpp"
#include "vistrel/engine/sync_provider/pending_statements.hpp"
#include "vistrel/engine/sync_provider/provider.hpp"
#include "vistrel/sync/chunk.hpp"
#include "vistrel/testing/matchers.hpp"

namespace vistrel::engine::sync_provider {
namespace {

using sync::BlobType;
using sync::PendingChunk;
using vistrel::testing::IsOk;

std::string ts(int second) { return fmt::format("2026-05-01T10:{:02}:{:02}+00:00", second / 60, second % 60); }

class SyncProviderTest : public ::testing::Test {
 protected:
  SyncProviderTest()
      : path_((dir_.path() / "db.sqlite").string()),
        db_(db::test::open_db(rt_, path_)),
        raw_(db::test::open_raw(path_, false)),
        provider_(std::make_shared<EngineSyncProvider>("machine-a", db_)) {}

  void exec(const std::string& sql) { db::test::exec(raw_, sql); }
  std::int64_t count(const std::string& sql) { return db::test::scalar<std::int64_t>(raw_, sql); }

  std::int64_t add_frame(int second, std::optional<std::string> text_source = std::nullopt,
                         std::string full_text = "") {
    exec(fmt::format(
        "INSERT INTO frames (timestamp, app_name, window_name, device_name, text_source, full_text) VALUES ('{}', "
        "'Notes', 'Day', 'display-1', {}, {})",
        ts(second), text_source ? fmt::format("'{}'", *text_source) : "NULL",
        full_text.empty() ? "NULL" : fmt::format("'{}'", full_text)));
    return raw_.last_insert_rowid();
  }
  void add_ocr(std::int64_t frame, const std::string& text) {
    exec(fmt::format("INSERT INTO ocr_text (frame_id, text, focused) VALUES ({}, '{}', 1)", frame, text));
  }
  std::int64_t add_transcription(int second, const std::string& text) {
    exec("INSERT INTO audio_chunks (file_path) VALUES ('/a.mp4')");
    exec(fmt::format(
        "INSERT INTO audio_transcriptions (audio_chunk_id, offset_index, timestamp, transcription, device) VALUES ({}, "
        "0, '{}', '{}', 'mic')",
        raw_.last_insert_rowid(), ts(second), text));
    return raw_.last_insert_rowid();
  }
  std::int64_t add_ui_event(int second, std::optional<std::string> text, std::optional<std::string> app,
                            std::optional<std::int64_t> frame = std::nullopt) {
    auto q = [](const std::optional<std::string>& v) { return v ? fmt::format("'{}'", *v) : std::string("NULL"); };
    exec(fmt::format(
        "INSERT INTO ui_events (timestamp, event_type, text_content, app_name, frame_id) VALUES ('{}', 'text', {}, "
        "{}, {})",
        ts(second), q(text), q(app), frame ? std::to_string(*frame) : "NULL"));
    return raw_.last_insert_rowid();
  }

  std::expected<std::vector<PendingChunk>, sync::SyncError> pending(BlobType kind, std::uint64_t limit = 10) {
    return rt_.run(provider_->get_pending_chunks(kind, limit));
  }
  // The one chunk of `kind`, read back.
  std::pair<PendingChunk, sync::SyncChunk> one(BlobType kind, std::uint64_t limit = 10) {
    auto r = pending(kind, limit);
    EXPECT_THAT(r, IsOk());
    if (!r || r->size() != 1) throw std::runtime_error("expected one chunk");
    auto chunk = sync::read_sync_chunk(r->front().data);
    if (!chunk) throw std::runtime_error(chunk.error().to_string());
    return {std::move(r->front()), std::move(*chunk)};
  }
  void mark(BlobType kind, const PendingChunk& c) {
    auto r = rt_.run(provider_->mark_synced(kind, c, "blob-1"));
    ASSERT_THAT(r, IsOk());
  }

  db::test::TempDir dir_;
  db::test::TestRuntime rt_;
  std::string path_;
  std::shared_ptr<db::DatabaseManager> db_;
  db::Connection raw_;
  std::shared_ptr<EngineSyncProvider> provider_;
};

TEST_F(SyncProviderTest, NothingPendingGivesNoChunkForAnyKind) {
  add_frame(1);  // present but stamped below
  exec("UPDATE frames SET synced_at = '2026-05-02T00:00:00+00:00'");
  for (auto kind : {BlobType::ocr, BlobType::transcripts, BlobType::accessibility, BlobType::input, BlobType::frames,
                    BlobType::audio, BlobType::memories, BlobType::pipe_config, BlobType::connection_config}) {
    auto r = pending(kind);
    ASSERT_THAT(r, IsOk()) << sync::blob_type_name(kind);
    EXPECT_TRUE(r->empty()) << sync::blob_type_name(kind);
  }
}

TEST_F(SyncProviderTest, KindsThatAreNotServedStampNothing) {
  const auto frame = add_frame(1);
  PendingChunk c;
  c.row_ids = {frame};
  for (auto kind : {BlobType::audio, BlobType::frames, BlobType::memories}) mark(kind, c);
  EXPECT_EQ(count("SELECT COUNT(*) FROM frames WHERE synced_at IS NOT NULL"), 0);
}

TEST_F(SyncProviderTest, OcrChunkHoldsTheOldestFramesWithTheirText) {
  std::vector<std::int64_t> ids;
  for (int i = 0; i < 25; ++i) ids.push_back(add_frame(100 - i));  // inserted newest first
  add_ocr(ids[24], "first words");
  add_ocr(ids[24], "second words");
  auto [p, chunk] = one(BlobType::ocr);
  ASSERT_EQ(chunk.frames.size(), 10u);
  EXPECT_EQ(p.time_start, ts(76));
  EXPECT_EQ(p.time_end, ts(85));
  EXPECT_EQ(chunk.time_start, p.time_start);
  EXPECT_EQ(chunk.time_end, p.time_end);
  EXPECT_EQ(chunk.machine_id, "machine-a");
  EXPECT_EQ(chunk.schema_version, 2u);
  EXPECT_EQ(chunk.frames.front().timestamp, ts(76));
  EXPECT_EQ(p.row_ids.front(), ids[24]);
  EXPECT_EQ(p.row_ids.size(), 10u);
  // The oldest frame has two OCR rows, the others none.
  ASSERT_EQ(chunk.ocr_records.size(), 2u);
  for (const auto& o : chunk.ocr_records) EXPECT_EQ(o.frame_sync_id, chunk.frames.front().sync_id);
  EXPECT_NE(chunk.ocr_records[0].sync_id, chunk.ocr_records[1].sync_id);
  EXPECT_EQ(p.search_text, "first words second words");
  EXPECT_TRUE(chunk.transcriptions.empty());
  EXPECT_TRUE(chunk.accessibility_records.empty());
  EXPECT_TRUE(chunk.ui_events.empty());

  // Stamped, the next call goes on with the next ten, then the last five.
  mark(BlobType::ocr, p);
  auto [p2, c2] = one(BlobType::ocr);
  EXPECT_EQ(p2.time_start, ts(86));
  EXPECT_EQ(c2.frames.size(), 10u);
  mark(BlobType::ocr, p2);
  auto [p3, c3] = one(BlobType::ocr);
  EXPECT_EQ(c3.frames.size(), 5u);
  mark(BlobType::ocr, p3);
  auto none = pending(BlobType::ocr);
  ASSERT_THAT(none, IsOk());
  EXPECT_TRUE(none->empty());
}

TEST_F(SyncProviderTest, OcrLeavesAccessibilityFramesToTheirOwnKind) {
  const auto plain = add_frame(1);  // POST /add: no text source
  const auto ocr = add_frame(2, "ocr");
  const auto ax = add_frame(3, "accessibility", "tree text");
  const auto later = add_frame(4);
  auto [p, chunk] = one(BlobType::ocr);
  EXPECT_EQ(p.row_ids, (std::vector<std::int64_t>{plain, ocr, later}));
  EXPECT_EQ(chunk.frames.size(), 3u);

  // Stamping the ocr chunk leaves the accessibility frame inside its range unsynced.
  mark(BlobType::ocr, p);
  auto [ap, achunk] = one(BlobType::accessibility);
  EXPECT_EQ(ap.row_ids, (std::vector<std::int64_t>{ax}));
  ASSERT_EQ(achunk.accessibility_records.size(), 1u);
  EXPECT_EQ(achunk.accessibility_records[0].text_content, "tree text");
  EXPECT_EQ(ap.search_text, "tree text");
  mark(BlobType::accessibility, ap);
  EXPECT_EQ(count("SELECT COUNT(*) FROM frames WHERE synced_at IS NULL"), 0);
}

TEST_F(SyncProviderTest, TheStampCoversOnlyTheRowsThatWereSent) {
  // Three frames share one timestamp; the limit cuts after two.
  const auto a = add_frame(5);
  const auto b = add_frame(5);
  const auto c = add_frame(5);
  auto [p, chunk] = one(BlobType::ocr, 2);
  EXPECT_EQ(p.row_ids, (std::vector<std::int64_t>{a, b}));
  // Written between the read and the stamp, inside the chunk's range.
  const auto meanwhile = add_frame(5);
  mark(BlobType::ocr, p);
  EXPECT_EQ(count(fmt::format("SELECT COUNT(*) FROM frames WHERE synced_at IS NULL AND id IN ({}, {})", c, meanwhile)),
            2);
  EXPECT_EQ(count(fmt::format("SELECT COUNT(*) FROM frames WHERE synced_at IS NOT NULL AND id IN ({}, {})", a, b)), 2);

  // The same for transcriptions and UI events.
  const auto t1 = add_transcription(7, "one");
  auto [tp, tc] = one(BlobType::transcripts);
  const auto t2 = add_transcription(7, "two");
  mark(BlobType::transcripts, tp);
  EXPECT_EQ(count(fmt::format("SELECT COUNT(*) FROM audio_transcriptions WHERE synced_at IS NULL AND id = {}", t2)), 1);
  EXPECT_EQ(count(fmt::format("SELECT COUNT(*) FROM audio_transcriptions WHERE synced_at IS NULL AND id = {}", t1)), 0);
  const auto u1 = add_ui_event(8, "typed", "Editor");
  auto [up, uc] = one(BlobType::input);
  const auto u2 = add_ui_event(8, "more", "Editor");
  mark(BlobType::input, up);
  EXPECT_EQ(count(fmt::format("SELECT COUNT(*) FROM ui_events WHERE synced_at IS NULL AND id = {}", u2)), 1);
  EXPECT_EQ(count(fmt::format("SELECT COUNT(*) FROM ui_events WHERE synced_at IS NULL AND id = {}", u1)), 0);
}

// Every record id of a chunk, in order.
std::vector<std::string> sync_ids(const sync::SyncChunk& c) {
  std::vector<std::string> ids;
  for (const auto& f : c.frames) ids.push_back(f.sync_id);
  for (const auto& o : c.ocr_records) ids.push_back(o.sync_id + ">" + o.frame_sync_id);
  for (const auto& t : c.transcriptions) ids.push_back(t.sync_id);
  for (const auto& a : c.accessibility_records) ids.push_back(a.sync_id);
  for (const auto& u : c.ui_events) ids.push_back(u.sync_id + ">" + u.frame_sync_id.value_or("-"));
  return ids;
}

TEST_F(SyncProviderTest, APackedAgainChunkNamesTheSameRecords) {
  const auto f = add_frame(1);
  add_ocr(f, "hello");
  add_frame(2, "accessibility", "ax");
  add_transcription(3, "spoken");
  add_ui_event(4, "typed", "Editor", f);
  for (auto kind : {BlobType::ocr, BlobType::transcripts, BlobType::accessibility, BlobType::input}) {
    SCOPED_TRACE(std::string(sync::blob_type_name(kind)));
    auto [p1, c1] = one(kind);
    auto [p2, c2] = one(kind);
    const auto first = sync_ids(c1);
    EXPECT_FALSE(first.empty());
    EXPECT_EQ(first, sync_ids(c2));
    for (const auto& id : first) EXPECT_TRUE(is_canonical_sync_id(id.substr(0, 36))) << id;
  }
  // The ids are the rows' own now, and the UI event names the frame by the frame's id.
  auto [op, oc] = one(BlobType::ocr);
  auto [ip, ic] = one(BlobType::input);
  ASSERT_EQ(ic.ui_events.size(), 1u);
  EXPECT_EQ(ic.ui_events[0].frame_sync_id, oc.frames[0].sync_id);
  EXPECT_EQ(db::test::scalar<std::string>(raw_, fmt::format("SELECT sync_id FROM frames WHERE id = {}", f)),
            oc.frames[0].sync_id);
  EXPECT_EQ(db::test::scalar<std::string>(raw_, "SELECT sync_id FROM ocr_text"), oc.ocr_records[0].sync_id);
}

TEST_F(SyncProviderTest, AUiEventWhoseFrameIsGoneHasNoFrameSyncId) {
  add_ui_event(1, "typed", "Editor", 999);
  auto [p, c] = one(BlobType::input);
  ASSERT_EQ(c.ui_events.size(), 1u);
  EXPECT_EQ(c.ui_events[0].frame_id, 999);
  EXPECT_FALSE(c.ui_events[0].frame_sync_id.has_value());
}

TEST_F(SyncProviderTest, SearchTextAndNullValues) {
  const auto f = add_frame(1);
  add_ocr(f, "");
  auto [op, oc] = one(BlobType::ocr);
  EXPECT_EQ(oc.ocr_records.size(), 1u);
  EXPECT_FALSE(op.search_text.has_value());

  add_ui_event(2, "typed words", "Editor");
  add_ui_event(3, std::nullopt, std::nullopt);
  auto [up, uc] = one(BlobType::input);
  EXPECT_EQ(up.search_text, "typed words Editor");
  EXPECT_FALSE(uc.ui_events[1].x.has_value());

  add_transcription(4, "spoken");
  auto [tp, tc] = one(BlobType::transcripts);
  EXPECT_FALSE(tc.transcriptions[0].speaker_id.has_value());
  EXPECT_TRUE(tc.transcriptions[0].is_input_device);
  EXPECT_EQ(tp.search_text, "spoken");

  exec(fmt::format("INSERT INTO frames (timestamp, text_source) VALUES ('{}', 'accessibility')", ts(5)));
  auto [ap, ac] = one(BlobType::accessibility);
  EXPECT_EQ(ac.accessibility_records[0].text_content, "");
  EXPECT_EQ(ac.accessibility_records[0].app_name, "");
  EXPECT_FALSE(ap.search_text.has_value());
}

struct BadRow {
  const char* name;
  const char* seed;
  BlobType kind;
  const char* error_prefix;
};

class SyncProviderBadRows : public SyncProviderTest, public ::testing::WithParamInterface<BadRow> {};

TEST_P(SyncProviderBadRows, AValueOfTheWrongTypeFailsTheRead) {
  const auto& c = GetParam();
  exec(c.seed);
  auto r = pending(c.kind);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind, sync::SyncErrorKind::Database);
  EXPECT_THAT(r.error().to_string(), ::testing::StartsWith(std::string("database error: ") + c.error_prefix))
      << r.error().to_string();
  // Nothing got a sync id on the way.
  EXPECT_EQ(count("SELECT (SELECT COUNT(*) FROM frames WHERE sync_id IS NOT NULL) + (SELECT COUNT(*) FROM ocr_text "
                  "WHERE sync_id IS NOT NULL) + (SELECT COUNT(*) FROM ui_events WHERE sync_id IS NOT NULL)"),
            0);
}

INSTANTIATE_TEST_SUITE_P(
    Rows, SyncProviderBadRows,
    ::testing::Values(
        BadRow{"text_in_x",
               "INSERT INTO ui_events (timestamp, event_type, x) VALUES ('2026-05-01T10:00:00+00:00', 'click', 'left')",
               BlobType::input, "failed to query ui_events: "},
        BadRow{"number_as_frame_time", "INSERT INTO frames (timestamp) VALUES (12345)", BlobType::ocr,
               "failed to query frames: "},
        BadRow{"number_as_ocr_text",
               "INSERT INTO frames (timestamp) VALUES ('2026-05-01T10:00:00+00:00'); INSERT INTO ocr_text (frame_id, "
               "text) VALUES (last_insert_rowid(), x'2a')",
               BlobType::ocr, "failed to query OCR: "},
        BadRow{"blob_as_transcription",
               "INSERT INTO audio_chunks (file_path) VALUES ('/a'); INSERT INTO audio_transcriptions (audio_chunk_id, "
               "offset_index, timestamp, transcription) VALUES (last_insert_rowid(), 0, '2026-05-01T10:00:00+00:00', "
               "x'00ff')",
               BlobType::transcripts, "failed to query transcriptions: "},
        BadRow{"number_as_url",
               "INSERT INTO frames (timestamp, text_source, browser_url) VALUES ('2026-05-01T10:00:00+00:00', "
               "'accessibility', x'07')",
               BlobType::accessibility, "failed to query accessibility frames: "}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(SyncProviderTest, ASuspendedDatabaseFailsBothCallsWithItsText) {
  add_frame(1);
  auto [p, c] = one(BlobType::ocr);
  ASSERT_THAT(rt_.run(db_->suspend()), IsOk());
  auto r = pending(BlobType::ocr);
  ASSERT_FALSE(r.has_value());
  EXPECT_THAT(r.error().to_string(), ::testing::HasSubstr("failed to query frames: "));
  EXPECT_THAT(r.error().to_string(), ::testing::HasSubstr(db::DbError::suspended().message));
  auto m = rt_.run(provider_->mark_synced(BlobType::transcripts, p, "b"));
  ASSERT_FALSE(m.has_value());
  EXPECT_THAT(m.error().to_string(), ::testing::StartsWith("database error: failed to mark transcriptions synced: "));
  ASSERT_THAT(rt_.run(db_->resume()), IsOk());
  mark(BlobType::ocr, p);
}

TEST_F(SyncProviderTest, EachReadWalksItsUnsyncedIndexInTimeOrder) {
  const std::pair<std::string_view, std::string_view> reads[] = {
      {kPendingFramesSql, "idx_frames_unsynced"},
      {kPendingAccessibilitySql, "idx_frames_unsynced_accessibility"},
      {kPendingTranscriptsSql, "idx_audio_transcriptions_unsynced"},
      {kPendingUiEventsSql, "idx_ui_events_unsynced"},
  };
  for (const auto& [sql, index] : reads) {
    auto st = raw_.prepare(fmt::format("EXPLAIN QUERY PLAN {}", sql));
    ASSERT_TRUE(st.has_value()) << st.error().to_string();
    st->bind(1, std::int64_t{10});
    std::string plan;
    while (*st->step()) plan += *st->get<std::string>(3) + "\n";
    EXPECT_THAT(plan, ::testing::HasSubstr(fmt::format("USING INDEX {}\n", index))) << sql;
    // No sort of every pending row before the limit.
    EXPECT_THAT(plan, ::testing::Not(::testing::HasSubstr("TEMP B-TREE"))) << plan;
  }
}

}  // namespace
}  // namespace vistrel::engine::sync_provider
