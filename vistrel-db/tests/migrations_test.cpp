// The migration runner with injected lists: bookkeeping, checksums, failures, back-fills.
#include "vistrel/db/migrate.hpp"
#include "vistrel/db/testing/test_util.hpp"
#include "vistrel/testing/matchers.hpp"

using vistrel::testing::IsOk;

namespace vistrel::db {
namespace {

using test::exec;
using test::scalar;

// 89 entries whose effect is visible: entry n creates table t_n (running one twice fails).
std::vector<Migration> counting_list(std::size_t n = 89) {
  std::vector<Migration> v;
  for (std::size_t i = 1; i <= n; ++i) {
    v.push_back(Migration::make(static_cast<std::int64_t>(20240000000000 + i), fmt::format("step {}", i),
                                fmt::format("-- step {}\nCREATE TABLE t_{} (x INTEGER);", i, i)));
  }
  return v;
}

std::vector<std::int64_t> versions(Connection& c) {
  auto v = query_all<std::int64_t>(c, "SELECT version FROM _schema_migrations ORDER BY version");
  return v ? *v : std::vector<std::int64_t>{};
}

class DbMigrations : public ::testing::Test {
 protected:
  void SetUp() override { logs = test::capture_logs(); }
  void TearDown() override { vistrel::log::install(nullptr); }

  DbConfig config_with(std::vector<Migration> list) {
    auto c = test::test_config();
    c.migrations = std::make_shared<const std::vector<Migration>>(std::move(list));
    return c;
  }

  test::TempDir dir;
  std::shared_ptr<test::LogCapture> logs;
  std::string path = dir.file("db.sqlite");
};

TEST_F(DbMigrations, AppliesOnlyWhatIsMissing) {
  auto list = counting_list();
  auto c = test::open_raw(path);
  ASSERT_TRUE(run_migrations(c, std::span(list).first(50)));
  EXPECT_EQ(versions(c).size(), 50u);

  // A version from a newer build that this list does not know is ignored.
  exec(c,
       "INSERT INTO _schema_migrations (version, description, success, checksum, execution_time) "
       "VALUES (29990101000000, 'from the future', 1, x'00', 5)");
  auto r = run_migrations(c, list);
  ASSERT_TRUE(r) << r.error().to_string();
  auto v = versions(c);
  ASSERT_EQ(v.size(), 90u);
  EXPECT_EQ(v[50], 20240000000051);
  EXPECT_EQ(v[88], 20240000000089);
  EXPECT_EQ(scalar<std::int64_t>(c, "SELECT COUNT(*) FROM sqlite_master WHERE name LIKE 't\\_%' ESCAPE '\\'"), 89);
  EXPECT_EQ(scalar<std::int64_t>(c, "SELECT COUNT(*) FROM _schema_migrations WHERE execution_time < 0"), 0);

  // Running again changes nothing (every CREATE TABLE would fail a second time).
  ASSERT_TRUE(run_migrations(c, list));
  EXPECT_EQ(versions(c).size(), 90u);
}

TEST_F(DbMigrations, FailingSqlLeavesNoRowAndNoChange) {
  auto list = counting_list(2);
  list.push_back(Migration::make(20240000000003, "broken",
                                 "CREATE TABLE half_done (x INTEGER);\nALTER TABLE t_1 ADD COLUMN x INTEGER;"));
  auto c = test::open_raw(path);
  auto r = run_migrations(c, list);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().to_string().find("duplicate column"), std::string::npos) << r.error().to_string();
  EXPECT_EQ(versions(c), (std::vector<std::int64_t>{20240000000001, 20240000000002}));
  EXPECT_EQ(scalar<std::int64_t>(c, "SELECT COUNT(*) FROM sqlite_master WHERE name = 'half_done'"), 0);
  EXPECT_FALSE(c.in_transaction());
}

TEST_F(DbMigrations, ModifiedChecksumIsRepairedOnOpen) {
  auto list = counting_list(5);
  list.push_back(embedded_migrations().front());  // the real schema, so the back-fills find their tables
  {
    auto c = test::open_raw(path);
    ASSERT_TRUE(run_migrations(c, list));
    exec(c, "UPDATE _schema_migrations SET checksum = zeroblob(48) WHERE version = 20240000000003");
    auto mismatch = run_migrations(c, list);
    ASSERT_FALSE(mismatch);
    EXPECT_TRUE(is_checksum_mismatch(mismatch.error()));
    EXPECT_NE(mismatch.error().message.find("migration 20240000000003 was previously applied but has been modified"),
              std::string::npos);
  }
  test::TestRuntime rt;
  auto db = test::open_db(rt, path, config_with(list));
  EXPECT_EQ(logs->count("Migration checksum mismatch detected"), 1u);
  EXPECT_EQ(logs->count("Migration checksums updated successfully"), 1u);
  auto c = test::open_raw(path, false);
  auto sum = query_one<Blob>(c, "SELECT checksum FROM _schema_migrations WHERE version = 20240000000003");
  ASSERT_THAT(sum, IsOk());
  EXPECT_TRUE(std::equal(sum->begin(), sum->end(), list[2].checksum.begin(), list[2].checksum.end()));
  EXPECT_EQ(versions(c).size(), 6u);
  rt.run(db->close());
}

TEST_F(DbMigrations, FailedHistoryRowStopsTheStart) {
  auto list = counting_list(3);
  {
    auto c = test::open_raw(path);
    ASSERT_TRUE(run_migrations(c, list));
    exec(c, "UPDATE _schema_migrations SET success = 0 WHERE version = 20240000000002");
  }
  test::TestRuntime rt;
  auto db = rt.run(DatabaseManager::open(path, config_with(list)));
  ASSERT_FALSE(db);
  EXPECT_EQ(db.error().kind, DbErrorKind::migration);
  EXPECT_NE(db.error().to_string().find("20240000000002"), std::string::npos) << db.error().to_string();
  EXPECT_NE(db.error().to_string().find("partially applied"), std::string::npos);
}

TEST_F(DbMigrations, ColumnBackfillsHappenOnce) {
  // An older form of the schema: frames and memories without the later columns, no frames_fts.
  std::vector<Migration> list{
      Migration::make(20240703111257, "vistrel",
                      "CREATE TABLE frames (id INTEGER PRIMARY KEY AUTOINCREMENT, timestamp TEXT NOT NULL);\n"
                      "CREATE TABLE memories (id INTEGER PRIMARY KEY AUTOINCREMENT, content TEXT NOT NULL);"),
      Migration::make(kFramesFtsMigrationVersion, "frames fts external content", "SELECT 1;"),
  };
  {
    // Data from before the history table existed announces the long index rebuild.
    auto c = test::open_raw(path);
    exec(c,
         "CREATE TABLE frames (id INTEGER PRIMARY KEY AUTOINCREMENT, timestamp TEXT NOT NULL);"
         "INSERT INTO frames (timestamp) VALUES ('2024-05-01T10:00:00+00:00');");
    list[0] = Migration::make(20240703111257, "vistrel",
                              "CREATE TABLE memories (id INTEGER PRIMARY KEY AUTOINCREMENT, content TEXT NOT NULL);");
  }
  test::TestRuntime rt;
  auto db = test::open_db(rt, path, config_with(list));
  EXPECT_EQ(logs->count("migrating frames_fts search index"), 1u);
  for (auto col : {"accessibility_tree_json", "content_hash", "simhash", "elements_ref_frame_id", "document_path"}) {
    EXPECT_EQ(logs->count(fmt::format("Adding missing column frames.{}", col)), 1u) << col;
  }
  EXPECT_EQ(logs->count("Adding missing column memories.sync_uuid"), 1u);
  EXPECT_EQ(logs->count("Adding missing column memories.sync_modified_by"), 1u);
  EXPECT_EQ(logs->count("frames_fts is missing full_text column"), 1u);
  rt.run(db->close());

  logs->clear();
  db = test::open_db(rt, path, config_with(list));
  EXPECT_EQ(logs->count("Adding missing column"), 0u);
  EXPECT_EQ(logs->count("migrating frames_fts search index"), 0u);
  auto c = test::open_raw(path, false);
  EXPECT_EQ(scalar<std::int64_t>(c, "SELECT COUNT(*) FROM pragma_table_info('frames') WHERE name = 'simhash'"), 1);
  EXPECT_EQ(scalar<std::int64_t>(c, "SELECT COUNT(*) FROM sqlite_master WHERE name = 'idx_memories_sync_uuid'"), 1);
  rt.run(db->close());
}

TEST(DbMigrationList, EmbeddedEntries) {
  const auto& list = embedded_migrations();
  ASSERT_EQ(list.size(), 93u);
  EXPECT_EQ(list.front().version, 20240703111257);
  EXPECT_EQ(list.front().description, "vistrel");
  EXPECT_EQ(list[38].description, "add-browser url-column");
  EXPECT_EQ(list[7].description, "V2 create inverted index table");
  EXPECT_EQ(list[88].version, 20260603120000);
  EXPECT_EQ(list[88].description, "meeting transcript speaker id");
  EXPECT_EQ(list[89].version, 20260612090000);
  EXPECT_EQ(list[89].description, "unique sync ids");
  EXPECT_EQ(list[90].version, 20260620000000);
  EXPECT_EQ(list[90].description, "unsynced rows by time");
  EXPECT_EQ(list[91].version, 20261217120000);
  EXPECT_EQ(list[91].description, "speaker input index");
  EXPECT_EQ(list.back().version, 20261218010000);
  EXPECT_EQ(list.back().description, "redaction stamps");
  EXPECT_EQ(list.front().checksum, sha384(list.front().sql));
  for (std::size_t i = 1; i < list.size(); ++i) EXPECT_LT(list[i - 1].version, list[i].version);
}

}  // namespace
}  // namespace vistrel::db
