// Full-text indexes follow their source tables through triggers, for rows that gain or
// lose text, and stay consistent under FTS5's content check.
#include "vistrel/db/migrate.hpp"
#include "vistrel/db/testing/test_util.hpp"

namespace vistrel::db {
namespace {

using test::exec;
using test::scalar;

class DbFts : public ::testing::Test {
 protected:
  void SetUp() override {
    conn = test::open_raw(dir.file("db.sqlite"));
    exec(conn, "PRAGMA foreign_keys = ON");
    auto r = run_migrations(conn, embedded_migrations());
    ASSERT_TRUE(r) << r.error().to_string();
  }

  std::int64_t matches(std::string_view fts, std::string_view query) {
    auto n = query_one<std::int64_t>(conn, fmt::format("SELECT COUNT(*) FROM {0} WHERE {0} MATCH ?1", fts), query);
    EXPECT_TRUE(n) << n.error().to_string();
    return n.value_or(-1);
  }

  // FTS5's check compares the index with its content source; PRAGMA integrity_check the file.
  void expect_consistent(std::string_view when) {
    for (auto t : {"frames_fts", "elements_fts", "ui_events_fts", "audio_transcriptions_fts", "memories_fts"}) {
      auto r = conn.execute_batch(fmt::format("INSERT INTO {0}({0}, rank) VALUES('integrity-check', 1)", t));
      EXPECT_TRUE(r) << t << " after " << when << ": " << r.error().to_string();
    }
    EXPECT_EQ(scalar<std::string>(conn, "PRAGMA integrity_check"), "ok") << when;
  }

  std::int64_t insert_frame(std::string_view sql_values) {
    exec(conn, fmt::format("INSERT INTO frames (timestamp, full_text, app_name, window_name, browser_url) VALUES {}",
                           sql_values));
    return conn.last_insert_rowid();
  }

  test::TempDir dir;
  Connection conn;
};

TEST_F(DbFts, FramesGainAndLoseText) {
  auto f1 = insert_frame("('2024-05-01T10:00:00+00:00', 'alpha report', NULL, 'Doc', NULL)");
  auto f2 = insert_frame("('2024-05-01T10:00:01+00:00', NULL, 'Chrome', 'Inbox', 'https://mail.example')");
  auto f3 = insert_frame("('2024-05-01T10:00:02+00:00', '', 'Terminal', NULL, NULL)");
  expect_consistent("inserts");
  EXPECT_EQ(matches("frames_fts", "alpha"), 1);
  EXPECT_EQ(matches("frames_fts", "chrome"), 0) << "a frame without text is not indexed";
  EXPECT_EQ(matches("frames_fts", "terminal"), 0);

  exec(conn, fmt::format("UPDATE frames SET full_text = 'beta notes' WHERE id = {}", f2));
  expect_consistent("gain");
  EXPECT_EQ(matches("frames_fts", "beta"), 1);
  EXPECT_EQ(matches("frames_fts", "chrome"), 1);

  exec(conn, fmt::format("UPDATE frames SET full_text = NULL WHERE id = {}", f1));
  expect_consistent("loss");
  EXPECT_EQ(matches("frames_fts", "alpha"), 0);

  exec(conn, fmt::format("UPDATE frames SET timestamp = '2024-05-01T11:00:00+00:00' WHERE id = {}", f2));
  exec(conn, fmt::format("UPDATE frames SET app_name = 'Firefox' WHERE id = {}", f2));
  expect_consistent("metadata update");
  EXPECT_EQ(matches("frames_fts", "chrome"), 0);
  EXPECT_EQ(matches("frames_fts", "firefox"), 1);

  exec(conn, fmt::format("UPDATE frames SET full_text = 'gamma' WHERE id = {}", f3));
  exec(conn, fmt::format("UPDATE frames SET full_text = NULL, app_name = NULL WHERE id = {}", f2));
  exec(conn, fmt::format("UPDATE frames SET full_text = 'delta' WHERE id = {}", f2));
  expect_consistent("churn");
  EXPECT_EQ(matches("frames_fts", "delta"), 1);
  EXPECT_EQ(matches("frames_fts", "firefox"), 0);

  exec(conn, fmt::format("DELETE FROM frames WHERE id IN ({}, {}, {})", f1, f2, f3));
  expect_consistent("deletes");
  EXPECT_EQ(scalar<std::int64_t>(conn, "SELECT COUNT(*) FROM frames_fts"), 0);
}

TEST_F(DbFts, ElementsWithAndWithoutText) {
  auto f = insert_frame("('2024-05-01T10:00:00+00:00', 'x', 'A', NULL, NULL)");
  exec(conn,
       fmt::format("INSERT INTO elements (frame_id, source, role, text) VALUES ({}, 'accessibility', 'AXGroup', NULL)",
                   f));
  auto container = conn.last_insert_rowid();
  exec(conn,
       fmt::format(
           "INSERT INTO elements (frame_id, source, role, text, parent_id) VALUES ({}, 'accessibility', 'AXButton', "
           "'Send message', {})",
           f, container));
  auto button = conn.last_insert_rowid();
  expect_consistent("inserts");
  EXPECT_EQ(matches("elements_fts", "send"), 1);
  EXPECT_EQ(matches("elements_fts", "axgroup"), 0);

  exec(conn, fmt::format("UPDATE elements SET text = 'Toolbar' WHERE id = {}", container));
  expect_consistent("gain");
  EXPECT_EQ(matches("elements_fts", "toolbar"), 1) << "an element that gains text becomes searchable";

  exec(conn, fmt::format("UPDATE elements SET text = NULL WHERE id = {}", button));
  exec(conn, fmt::format("UPDATE elements SET sort_order = 3 WHERE id = {}", button));
  expect_consistent("loss");
  EXPECT_EQ(matches("elements_fts", "send"), 0);

  exec(conn, fmt::format("DELETE FROM elements WHERE id = {}", button));
  exec(conn, fmt::format("DELETE FROM elements WHERE id = {}", container));
  expect_consistent("deletes");
  EXPECT_EQ(matches("elements_fts", "toolbar"), 0);
}

TEST_F(DbFts, UiEventsIndexEveryRow) {
  exec(conn, "INSERT INTO ui_events (event_type) VALUES ('click')");
  auto silent = conn.last_insert_rowid();
  exec(conn, "INSERT INTO ui_events (event_type, text_content, app_name) VALUES ('text', 'hello there', 'Slack')");
  auto typed = conn.last_insert_rowid();
  expect_consistent("inserts");
  EXPECT_EQ(scalar<std::int64_t>(conn, "SELECT COUNT(*) FROM ui_events_fts"), 2);
  EXPECT_EQ(matches("ui_events_fts", "hello"), 1);

  exec(conn, fmt::format("UPDATE ui_events SET text_content = 'goodbye' WHERE id = {}", typed));
  exec(conn, fmt::format("UPDATE ui_events SET window_title = 'General' WHERE id = {}", silent));
  expect_consistent("updates");
  EXPECT_EQ(matches("ui_events_fts", "hello"), 0);
  EXPECT_EQ(matches("ui_events_fts", "goodbye"), 1);
  EXPECT_EQ(matches("ui_events_fts", "general"), 1);

  exec(conn, "DELETE FROM ui_events");
  expect_consistent("deletes");
}

TEST_F(DbFts, TranscriptionsFollowTextAndSpeaker) {
  exec(conn, "INSERT INTO audio_chunks (file_path, timestamp) VALUES ('/a.mp4', '2024-05-01T10:00:00+00:00')");
  auto chunk = conn.last_insert_rowid();
  exec(conn, fmt::format("INSERT INTO audio_transcriptions (audio_chunk_id, offset_index, timestamp, transcription, "
                         "device, speaker_id) VALUES ({}, 0, '2024-05-01T10:00:00+00:00', 'quarterly numbers', "
                         "'MacBook Mic', 7)",
                         chunk));
  auto t = conn.last_insert_rowid();
  exec(conn, fmt::format("INSERT INTO audio_transcriptions (audio_chunk_id, offset_index, timestamp, transcription) "
                         "VALUES ({}, 1, '2024-05-01T10:00:05+00:00', '')",
                         chunk));
  auto empty = conn.last_insert_rowid();
  expect_consistent("inserts");
  EXPECT_EQ(matches("audio_transcriptions_fts", "quarterly"), 1);
  EXPECT_EQ(matches("audio_transcriptions_fts", "speaker_id:7"), 1);

  exec(conn, fmt::format("UPDATE audio_transcriptions SET speaker_id = NULL WHERE id = {}", t));
  expect_consistent("speaker cleared");
  EXPECT_EQ(matches("audio_transcriptions_fts", "speaker_id:7"), 0);
  EXPECT_EQ(matches("audio_transcriptions_fts", "quarterly"), 1);

  exec(conn, fmt::format("UPDATE audio_transcriptions SET transcription = 'late words' WHERE id = {}", empty));
  exec(conn, fmt::format("UPDATE audio_transcriptions SET transcription = '' WHERE id = {}", t));
  expect_consistent("gain and loss");
  EXPECT_EQ(matches("audio_transcriptions_fts", "late"), 1);
  EXPECT_EQ(matches("audio_transcriptions_fts", "quarterly"), 0);

  exec(conn, "DELETE FROM audio_transcriptions");
  expect_consistent("deletes");
}

TEST_F(DbFts, MemoriesFollowContentAndTags) {
  exec(conn, "INSERT INTO memories (content, tags) VALUES ('prefers dark mode', NULL)");
  auto m1 = conn.last_insert_rowid();
  exec(conn, "INSERT INTO memories (content, tags) VALUES ('', '[\"work\"]')");
  auto m2 = conn.last_insert_rowid();
  expect_consistent("inserts");
  EXPECT_EQ(matches("memories_fts", "dark"), 1);
  EXPECT_EQ(matches("memories_fts", "work"), 0);

  exec(conn, fmt::format("UPDATE memories SET content = 'weekly review on friday' WHERE id = {}", m2));
  exec(conn, fmt::format("UPDATE memories SET tags = '[\"ui\"]' WHERE id = {}", m1));
  expect_consistent("gain");
  EXPECT_EQ(matches("memories_fts", "work"), 1);
  EXPECT_EQ(matches("memories_fts", "ui"), 1);

  exec(conn, fmt::format("UPDATE memories SET content = '' WHERE id = {}", m1));
  expect_consistent("loss");
  EXPECT_EQ(matches("memories_fts", "dark"), 0);

  exec(conn, "DELETE FROM memories");
  expect_consistent("deletes");
}

}  // namespace
}  // namespace vistrel::db
