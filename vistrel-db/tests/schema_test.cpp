// Opening a new database builds the final schema; connection settings; the constraints
// the rest of the engine relies on.
#include <fstream>
#include <sstream>

#include <sys/stat.h>

#include "vistrel/db/testing/test_util.hpp"
#include "vistrel/testing/matchers.hpp"

using vistrel::testing::IsOk;

namespace vistrel::db {
namespace {

using test::exec;
using test::scalar;

class DbSchema : public ::testing::Test {
 protected:
  void SetUp() override { logs = test::capture_logs(); }
  void TearDown() override {
    if (db) rt.run(db->close());
    vistrel::log::install(nullptr);
  }

  test::TempDir dir;
  std::shared_ptr<test::LogCapture> logs;
  test::TestRuntime rt;
  std::shared_ptr<DatabaseManager> db;
};

TEST_F(DbSchema, NewDatabaseHasEveryMigrationAndTheGoldenSchema) {
  auto path = (dir.path() / "missing" / "folder" / "db.sqlite").string();
  db = test::open_db(rt, path);
  auto conn = test::open_raw(path, false);

  EXPECT_EQ(scalar<std::int64_t>(conn, "SELECT COUNT(*) FROM _schema_migrations"), 93);
  EXPECT_EQ(
      scalar<std::int64_t>(conn, "SELECT COUNT(*) FROM _schema_migrations WHERE success = 1 AND execution_time >= 0"),
      93);
  EXPECT_EQ(scalar<std::string>(conn, "SELECT description FROM _schema_migrations WHERE version = 20250219212616"),
            "add-browser url-column");
  EXPECT_EQ(scalar<std::int64_t>(conn, "SELECT MAX(version) FROM _schema_migrations"), 20261218010000);

  auto dump = test::schema_dump(conn);
  auto golden_path = test::source_dir() + "/vistrel-db/tests/golden/schema.txt";
  if (std::getenv("VISTREL_UPDATE_GOLDEN")) {
    std::ofstream(golden_path) << dump;
  }
  std::ifstream in(golden_path);
  std::stringstream golden;
  golden << in.rdbuf();
  EXPECT_EQ(dump, golden.str()) << "schema differs from " << golden_path << " (VISTREL_UPDATE_GOLDEN=1 rewrites it)";

  // The object counts the rest of the engine relies on.
  EXPECT_EQ(scalar<std::int64_t>(conn, "SELECT COUNT(*) FROM sqlite_master WHERE type = 'trigger'"), 22);
  EXPECT_EQ(scalar<std::int64_t>(conn,
                                 "SELECT COUNT(*) FROM sqlite_master WHERE type = 'table' AND sql LIKE 'CREATE "
                                 "VIRTUAL TABLE%fts5%'"),
            5);
  EXPECT_EQ(scalar<std::int64_t>(conn,
                                 "SELECT COUNT(*) FROM sqlite_master WHERE type = 'table' AND name NOT LIKE "
                                 "'sqlite_%' AND name NOT LIKE '%_fts%' AND name != '_schema_migrations'"),
            20);
  EXPECT_EQ(scalar<std::int64_t>(conn, "SELECT COUNT(*) FROM sqlite_master WHERE name = 'idx_ocr_text_text'"), 0);
}

TEST_F(DbSchema, ConnectionSettingsAndFileMode) {
  auto path = dir.file("db.sqlite");
  db = test::open_db(rt, path);
  auto r = test::on_read(rt, db, [](Connection& c) -> DbResult<std::vector<std::string>> {
    std::vector<std::string> out;
    for (auto q : {"PRAGMA journal_mode", "PRAGMA foreign_keys", "PRAGMA cache_size", "PRAGMA auto_vacuum",
                   "PRAGMA synchronous", "PRAGMA temp_store", "PRAGMA wal_autocheckpoint", "PRAGMA mmap_size"}) {
      auto v = query_one<Value>(c, q);
      if (!v) return std::unexpected(v.error());
      out.push_back(std::visit(
          [](const auto& x) -> std::string {
            using X = std::decay_t<decltype(x)>;
            if constexpr (std::same_as<X, std::string>) return x;
            if constexpr (std::same_as<X, std::int64_t>) return std::to_string(x);
            return "?";
          },
          *v));
    }
    return out;
  });
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_EQ(*r, (std::vector<std::string>{"wal", "1", "-8000", "2", "1", "2", "4000", "0"}));

  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat((path + "-wal").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(DbSchema, TierSizingReachesThePools) {
  struct Case {
    std::optional<std::string_view> tier;
    std::int64_t cache;
    std::uint32_t read_max, read_min, write_max;
  };
  for (const auto& c : std::vector<Case>{{"HIGH", -64000, 27, 3, 8},
                                         {std::nullopt, -64000, 27, 3, 8},
                                         {"turbo", -64000, 27, 3, 8},
                                         {"Medium", -32000, 12, 2, 6},
                                         {"mid", -32000, 12, 2, 6},
                                         {"low", -8000, 5, 1, 4}}) {
    auto cfg = db_config_for_tier(c.tier);
    EXPECT_EQ(cfg.read_pool_max, c.read_max);
    EXPECT_EQ(cfg.read_pool_min, c.read_min);
    EXPECT_EQ(cfg.write_pool_max, c.write_max);
    EXPECT_EQ(cfg.mmap_bytes, 0u);
    cfg.integrity_check_delay = std::chrono::hours(1);
    test::TempDir d;
    auto m = test::open_db(rt, d.file("db.sqlite"), cfg);
    auto cache =
        test::on_read(rt, m, [](Connection& conn) { return query_one<std::int64_t>(conn, "PRAGMA cache_size"); });
    ASSERT_THAT(cache, IsOk());
    EXPECT_EQ(*cache, c.cache) << c.tier.value_or("<absent>");
    rt.run(m->close());
  }
}

TEST_F(DbSchema, ExistingDatabaseKeepsAutoVacuumOffAndSecondOpenChangesNothing) {
  auto path = dir.file("db.sqlite");
  {
    // A file made before the engine opened it (the API-key step creates `secrets` first).
    auto c = test::open_raw(path);
    exec(c, "CREATE TABLE secrets (key TEXT PRIMARY KEY, value BLOB)");
    ::chmod(path.c_str(), 0644);
  }
  db = test::open_db(rt, path);
  auto dump1 = [&] {
    auto c = test::open_raw(path, false);
    EXPECT_EQ(scalar<std::int64_t>(c, "PRAGMA auto_vacuum"), 0);
    return test::schema_dump(c);
  }();
  rt.run(db->close());
  logs->clear();

  db = test::open_db(rt, path);
  auto c = test::open_raw(path, false);
  EXPECT_EQ(test::schema_dump(c), dump1);
  EXPECT_EQ(scalar<std::int64_t>(c, "SELECT COUNT(*) FROM _schema_migrations"), 93);
  EXPECT_EQ(logs->count("Adding missing column"), 0u);
  EXPECT_EQ(logs->count("checksum mismatch"), 0u);
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u) << "an existing file is tightened";
}

class DbConstraints : public DbSchema {
 protected:
  void SetUp() override {
    DbSchema::SetUp();
    db = test::open_db(rt, dir.file("db.sqlite"));
    conn = test::open_raw(dir.file("db.sqlite"), false);
    exec(conn, "PRAGMA foreign_keys = ON");
  }
  DbResult<void> try_exec(std::string_view sql) { return conn.execute_batch(sql); }
  Connection conn;
};

TEST_F(DbConstraints, FramesElementsAndTags) {
  EXPECT_TRUE(try_exec("INSERT INTO frames (timestamp) VALUES ('2024-05-01T10:00:00+00:00')"));
  auto frame = conn.last_insert_rowid();
  auto bad = try_exec("INSERT INTO frames (video_chunk_id, timestamp) VALUES (999, '2024-05-01T10:00:00+00:00')");
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().message.find("FOREIGN KEY"), std::string::npos);

  exec(conn, fmt::format("INSERT INTO elements (frame_id, source, role) VALUES ({}, 'ocr', 'page')", frame));
  auto page = conn.last_insert_rowid();
  exec(conn, fmt::format(
                 "INSERT INTO elements (frame_id, source, role, text, parent_id) VALUES ({}, 'ocr', 'line', 'hi', {})",
                 frame, page));
  exec(conn, fmt::format("INSERT INTO ocr_text (frame_id, text) VALUES ({}, 'hi')", frame));
  exec(conn, "INSERT INTO ocr_text (frame_id, text) VALUES (424242, 'orphan')");
  exec(conn, fmt::format("INSERT INTO ui_events (event_type, frame_id) VALUES ('click', {})", frame));
  exec(conn, "INSERT INTO tags (name) VALUES ('work')");
  exec(conn, fmt::format("INSERT INTO vision_tags (vision_id, tag_id) VALUES ({}, 1)", frame));
  exec(conn, fmt::format("INSERT INTO memories (content, frame_id) VALUES ('m', {})", frame));

  EXPECT_FALSE(try_exec(fmt::format("DELETE FROM frames WHERE id = {}", frame))) << "elements still reference it";
  EXPECT_FALSE(try_exec(fmt::format("DELETE FROM elements WHERE id = {}", page))) << "a child still references it";
  exec(conn, fmt::format("DELETE FROM elements WHERE frame_id = {}", frame));
  exec(conn, fmt::format("DELETE FROM frames WHERE id = {}", frame));
  EXPECT_EQ(scalar<std::int64_t>(conn, "SELECT COUNT(*) FROM vision_tags"), 0);
  EXPECT_EQ(scalar<std::int64_t>(conn, "SELECT COUNT(*) FROM tags"), 1);
  EXPECT_EQ(scalar<std::int64_t>(conn, "SELECT COUNT(*) FROM ocr_text"), 2);
  EXPECT_EQ(scalar<std::int64_t>(conn, "SELECT COUNT(*) FROM ui_events"), 1);
  EXPECT_EQ(scalar<std::int64_t>(conn, "SELECT COUNT(*) FROM memories WHERE frame_id IS NULL"), 1);

  exec(conn, "INSERT INTO memories (content) VALUES ('a'), ('b')");
  exec(conn, "INSERT INTO memories (content, sync_uuid) VALUES ('c', 'u-1')");
  EXPECT_FALSE(try_exec("INSERT INTO memories (content, sync_uuid) VALUES ('d', 'u-1')"));
}

TEST_F(DbConstraints, AudioSpeakersAndMeetings) {
  exec(conn, "INSERT INTO audio_chunks (file_path, timestamp) VALUES ('/a.mp4', '2024-05-01T10:00:00+00:00')");
  auto chunk = conn.last_insert_rowid();
  EXPECT_EQ(scalar<std::string>(conn, "SELECT transcription_status FROM audio_chunks"), "pending");
  EXPECT_FALSE(try_exec("INSERT INTO audio_chunks (file_path, transcription_status) VALUES ('/b', 'lost')"));

  auto insert_t = fmt::format(
      "INSERT INTO audio_transcriptions (audio_chunk_id, offset_index, timestamp, transcription) VALUES ({}, 0, "
      "'2024-05-01T10:00:00+00:00', 'same')",
      chunk);
  exec(conn, insert_t);
  EXPECT_FALSE(try_exec(insert_t));
  exec(conn, "INSERT OR IGNORE" + insert_t.substr(6));
  EXPECT_EQ(scalar<std::int64_t>(conn, "SELECT COUNT(*) FROM audio_transcriptions"), 1);

  // Embeddings: 512 floats pass the vec_length check, 511 do not.
  exec(conn, "INSERT INTO speakers (name) VALUES ('Ann')");
  auto speaker = conn.last_insert_rowid();
  EXPECT_TRUE(try_exec(
      fmt::format("INSERT INTO speaker_embeddings (embedding, speaker_id) VALUES (zeroblob(2048), {})", speaker)));
  auto short_blob = try_exec(
      fmt::format("INSERT INTO speaker_embeddings (embedding, speaker_id) VALUES (zeroblob(2044), {})", speaker));
  EXPECT_FALSE(short_blob);

  exec(conn,
       fmt::format("INSERT INTO diarization_runs (audio_chunk_id, mode, provider) VALUES ({}, 'live', 'p')", chunk));
  auto run = conn.last_insert_rowid();
  exec(conn,
       fmt::format("INSERT INTO diarization_segments (diarization_run_id, audio_chunk_id, provider_speaker_label, "
                   "speaker_id, start_time, end_time) VALUES ({}, {}, 'S0', {}, 0, 1)",
                   run, chunk, speaker));
  exec(conn,
       fmt::format("INSERT INTO speaker_identity_evidence (speaker_id, audio_chunk_id, source) VALUES ({}, NULL, 'x')",
                   speaker));
  EXPECT_FALSE(try_exec(fmt::format("DELETE FROM speakers WHERE id = {}", speaker))) << "embeddings reference it";
  exec(conn, "DELETE FROM speaker_embeddings");
  exec(conn, fmt::format("DELETE FROM speakers WHERE id = {}", speaker));
  EXPECT_EQ(scalar<std::int64_t>(conn, "SELECT COUNT(*) FROM speaker_identity_evidence"), 0);
  EXPECT_EQ(scalar<std::int64_t>(conn, "SELECT COUNT(*) FROM diarization_segments WHERE speaker_id IS NULL"), 1);

  EXPECT_FALSE(try_exec(fmt::format("DELETE FROM audio_chunks WHERE id = {}", chunk))) << "transcriptions reference it";
  exec(conn, "DELETE FROM audio_transcriptions");
  exec(conn, fmt::format("DELETE FROM audio_chunks WHERE id = {}", chunk));
  EXPECT_EQ(scalar<std::int64_t>(conn, "SELECT COUNT(*) FROM diarization_runs"), 0);
  EXPECT_EQ(scalar<std::int64_t>(conn, "SELECT COUNT(*) FROM diarization_segments"), 0);

  exec(conn, "INSERT INTO meetings (meeting_start, meeting_app) VALUES ('2024-05-01T10:00:00+00:00', 'zoom')");
  auto m1 = conn.last_insert_rowid();
  auto second =
      try_exec("INSERT INTO meetings (meeting_start, meeting_app) VALUES ('2024-05-01T11:00:00+00:00', 'meet')");
  ASSERT_FALSE(second);
  EXPECT_NE(second.error().message.find("UNIQUE constraint failed"), std::string::npos) << second.error().message;
  EXPECT_NE(second.error().message.find("idx_meetings_single_open"), std::string::npos) << second.error().message;
  exec(conn, fmt::format("UPDATE meetings SET meeting_end = '2024-05-01T10:30:00+00:00' WHERE id = {}", m1));
  EXPECT_TRUE(
      try_exec("INSERT INTO meetings (meeting_start, meeting_app) VALUES ('2024-05-01T11:00:00+00:00', 'meet')"));

  auto seg = fmt::format(
      "INSERT INTO meeting_transcript_segments (meeting_id, provider, item_id, transcript, captured_at) VALUES ({}, "
      "'p', "
      "'i1', 'hello', '2024-05-01T10:01:00+00:00')",
      m1);
  exec(conn, seg);
  EXPECT_FALSE(try_exec(seg));
  exec(conn, fmt::format("DELETE FROM meetings WHERE id = {}", m1));
  EXPECT_EQ(scalar<std::int64_t>(conn, "SELECT COUNT(*) FROM meeting_transcript_segments"), 0);

  // Defaults written by SQLite use the stored time form.
  auto created = scalar<std::string>(conn, "SELECT created_at FROM meetings");
  EXPECT_TRUE(parse_rfc3339(created).has_value()) << created;
  EXPECT_TRUE(created.ends_with("+00:00")) << created;
}

}  // namespace
}  // namespace vistrel::db
