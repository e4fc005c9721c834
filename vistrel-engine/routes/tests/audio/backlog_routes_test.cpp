// The background-transcription backlog routes on a virtual clock whose wall time is
// 2024-05-08T12:00:00Z: which chunks wait, what their items say, and when a drop is refused.
#include <fstream>
#include <future>
#include <string>

#include <gtest/gtest.h>

#include "vistrel/db/manager.hpp"
#include "vistrel/db/testing/test_util.hpp"
#include "vistrel/db/tx.hpp"

#include "audio_harness.hpp"

namespace vistrel::engine::routes::test {
namespace {

namespace fs = std::filesystem;

std::string file_of(const fs::path& dir, const std::string& name, std::size_t size) {
  const fs::path p = dir / name;
  std::ofstream(p, std::ios::binary) << std::string(size, '\0');
  return p.string();
}

struct Row {
  std::int64_t id;
  const char* timestamp;
  std::string path;
  const char* status = "pending";
  int attempts = 0;
};

void insert(AudioHarness& h, const Row& r) {
  h.sql(
      fmt::format("INSERT INTO audio_chunks (id, file_path, timestamp, transcription_status, transcription_attempts) "
                  "VALUES ({}, '{}', '{}', '{}', {})",
                  r.id, r.path, r.timestamp, r.status, r.attempts));
}

TEST(BacklogRoutes, TheWindowTheLimitsAndEachItem) {
  AudioHarness h({.virtual_clock = true});
  const auto d = h.dir();
  const std::string small = file_of(d, "small.mp4", 32'767);
  const std::string exact = file_of(d, "exact.mp4", 32'768);
  const std::string missing = (d / "missing.mp4").string();
  const Row rows[] = {
      {1, "2024-05-08T11:55:00+00:00", small},                   // 5 min: too young
      {2, "2024-05-08T11:50:00+00:00", small},                   // 10 min: the window's end
      {3, "2024-05-08T11:49:00+00:00", exact},                   // 11 min
      {4, "2024-05-01T12:00:00+00:00", missing},                 // 7 d: the window's start
      {5, "2024-04-30T12:00:00+00:00", small},                   // 8 d: too old
      {6, "2024-05-08T11:00:00+00:00", exact, "pending", 4},     // one attempt left
      {7, "2024-05-08T11:00:00+00:00", exact, "pending", 5},     // attempts used up
      {8, "2024-05-08T11:30:00+00:00", "cloud://bucket/8.mp4"},  // in the cloud archive
      {9, "2024-05-08T11:30:00+00:00", exact, "transcribed"},    // done
      {10, "2024-05-08T11:30:00+00:00", exact, "failed"},        // given up
  };
  for (const auto& r : rows) insert(h, r);
  const auto r = h.get("/audio/reconciliation/backlog");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.content_type, "application/json");
  auto item = [](std::int64_t id, const char* at, std::int64_t age, const std::string& path, const char* size,
                 bool empty) {
    return fmt::format(R"({{"audio_chunk_id":{},"captured_at":"{}","age_seconds":{},"file_path":"{}",)"
                       R"("file_size_bytes":{},"likely_empty":{},"status":"waiting"}})",
                       id, at, age, path, size, empty);
  };
  const std::string want = "{\"items\":[" + item(4, "2024-05-01T12:00:00Z", 604'800, missing, "null", false) + "," +
                           item(6, "2024-05-08T11:00:00Z", 3'600, exact, "32768", false) + "," +
                           item(3, "2024-05-08T11:49:00Z", 660, exact, "32768", false) + "," +
                           item(2, "2024-05-08T11:50:00Z", 600, small, "32767", true) + "],\"pending\":4}";
  EXPECT_EQ(r.body, want);

  // Time moves on: chunk 1 comes of age, chunk 4 leaves the window.
  h.clock().set_system_time(
      std::chrono::time_point_cast<runtime::SystemTime::duration>(db::parse_rfc3339("2024-05-08T12:06:00Z")->instant));
  const auto later = h.get("/audio/reconciliation/backlog").json();
  EXPECT_EQ(later["pending"], 4);
  std::vector<std::int64_t> ids;
  for (const auto& i : later["items"]) ids.push_back(i["audio_chunk_id"].get<std::int64_t>());
  EXPECT_EQ(ids, (std::vector<std::int64_t>{6, 3, 2, 1}));
}

TEST(BacklogRoutes, EmptyAndOneHundredOfOneHundredFifty) {
  AudioHarness h({.virtual_clock = true});
  EXPECT_EQ(h.get("/audio/reconciliation/backlog").body, R"({"items":[],"pending":0})");
  // 150 chunks a minute apart, the newest 20 minutes old, inserted newest first.
  h.sql(
      "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < 149) "
      "INSERT INTO audio_chunks (id, file_path, timestamp) SELECT 1000 + i, '/nowhere/' || i, "
      "strftime('%Y-%m-%dT%H:%M:%S+00:00', '2024-05-08T11:40:00', '-' || i || ' minutes') FROM n");
  const auto r = h.get("/audio/reconciliation/backlog").json();
  EXPECT_EQ(r["pending"], 150);
  ASSERT_EQ(r["items"].size(), 100u);
  EXPECT_EQ(r["items"][0]["audio_chunk_id"], 1149);  // the oldest
  EXPECT_EQ(r["items"][99]["audio_chunk_id"], 1050);
  for (std::size_t i = 1; i < 100; ++i)
    EXPECT_LT(r["items"][i - 1]["captured_at"].get<std::string>(), r["items"][i]["captured_at"].get<std::string>());
}

TEST(BacklogRoutes, DropOnceThenRefused) {
  AudioHarness h({.virtual_clock = true});
  const std::string path = file_of(h.dir(), "kept.mp4", 100);
  insert(h, {3, "2024-05-08T11:49:00+00:00", path});
  insert(h, {1, "2024-05-08T11:55:00+00:00", path});
  insert(h, {9, "2024-05-08T11:30:00+00:00", path, "transcribed"});
  h.sql(
      "INSERT INTO audio_transcriptions (audio_chunk_id, offset_index, timestamp, transcription, device, "
      "is_input_device) VALUES (3, 0, '2024-05-08T11:49:00+00:00', 'a', 'mic', 1), "
      "(3, 1, '2024-05-08T11:49:05+00:00', 'b', 'mic', 1), (9, 0, '2024-05-08T11:30:00+00:00', 'c', 'mic', 1)");

  const auto first = h.request("DELETE", "/audio/reconciliation/backlog/3", "", "");
  EXPECT_EQ(first.status, 200);
  EXPECT_EQ(first.body, R"({"audio_chunk_id":3,"dropped":true})");
  EXPECT_TRUE(fs::exists(path));  // the file stays
  struct Refused {
    const char* target;
    long status;
    const char* body;
  };
  const Refused refused[] = {
      {"/audio/reconciliation/backlog/3", 409,
       R"({"error":"audio chunk is no longer waiting for background transcription"})"},
      {"/audio/reconciliation/backlog/9", 409,
       R"({"error":"audio chunk is no longer waiting for background transcription"})"},
      {"/audio/reconciliation/backlog/1", 409,
       R"({"error":"audio chunk is no longer waiting for background transcription"})"},
      {"/audio/reconciliation/backlog/999", 409,
       R"({"error":"audio chunk is no longer waiting for background transcription"})"},
      {"/audio/reconciliation/backlog/abc", 400, "Invalid URL: Cannot parse `abc` to a `i64`"},
      {"/audio/reconciliation/backlog/99999999999999999999", 400,
       "Invalid URL: Cannot parse `99999999999999999999` to a `i64`"},
  };
  for (const auto& c : refused) {
    const auto r = h.request("DELETE", c.target, "", "");
    EXPECT_EQ(r.status, c.status) << c.target;
    EXPECT_EQ(r.body, c.body) << c.target;
  }
  // Only chunk 3 and its two transcriptions went.
  EXPECT_EQ(h.count("SELECT COUNT(*) FROM audio_chunks"), 2);
  EXPECT_EQ(h.count("SELECT COUNT(*) FROM audio_transcriptions"), 1);
}

// A drop that waits for the write lock behind a writer finishing the chunk sees the writer's
// commit: the check runs inside the drop's own transaction.
TEST(BacklogRoutes, ADropQueuedBehindTheWriterThatFinishesTheChunkIsRefused) {
  AudioHarness h({.virtual_clock = true});
  insert(h, {2, "2024-05-08T11:40:00+00:00", "/a/2.mp4"});
  auto tx = h.dbf().rt().run(db::ImmediateTx::begin(h.db()));
  ASSERT_TRUE(tx) << tx.error().to_string();
  auto mark = [](db::Connection& c) -> db::DbResult<std::int64_t> {
    return c.execute("UPDATE audio_chunks SET transcription_status = 'transcribed' WHERE id = 2");
  };
  ASSERT_TRUE(h.dbf().rt().run(tx->run(mark)));
  auto lock = h.db().write_semaphore();
  auto drop =
      std::async(std::launch::async, [&] { return h.request("DELETE", "/audio/reconciliation/backlog/2", "", ""); });
  ASSERT_TRUE(eventually([&] { return lock->queued() > 0; })) << "the drop never waited for the write lock";
  ASSERT_TRUE(h.dbf().rt().run(std::move(*tx).commit()));
  const auto r = drop.get();
  EXPECT_EQ(r.status, 409) << r.body;
  EXPECT_EQ(h.count("SELECT COUNT(*) FROM audio_chunks WHERE id = 2"), 1);
}

// A store that fails: the reply says which side failed, and a drop that fails half-way takes
// neither the transcriptions nor the chunk.
TEST(BacklogRoutes, StoreFailuresAnswer500AndAHalfDoneDropKeepsBothTables) {
  AudioHarness h({.virtual_clock = true});
  auto logs = db::test::capture_logs();
  insert(h, {3, "2024-05-08T11:49:00+00:00", "/a/3.mp4"});
  h.sql(
      "INSERT INTO audio_transcriptions (audio_chunk_id, offset_index, timestamp, transcription, device, "
      "is_input_device) VALUES (3, 0, '2024-05-08T11:49:00+00:00', 'a', 'mic', 1)");
  h.sql(
      "CREATE TRIGGER refuse_chunk_delete BEFORE DELETE ON audio_chunks "
      "BEGIN SELECT RAISE(ABORT, 'chunk delete refused'); END");
  const auto half = h.request("DELETE", "/audio/reconciliation/backlog/3", "", "");
  EXPECT_EQ(half.status, 500) << half.body;
  const std::string text = half.json()["error"].get<std::string>();
  EXPECT_TRUE(text.starts_with("db delete failed: ")) << text;
  EXPECT_NE(text.find("chunk delete refused"), std::string::npos) << text;
  EXPECT_EQ(h.count("SELECT COUNT(*) FROM audio_chunks WHERE id = 3"), 1);
  EXPECT_EQ(h.count("SELECT COUNT(*) FROM audio_transcriptions WHERE audio_chunk_id = 3"), 1);
  EXPECT_EQ(logs->count(log::Level::error, "failed to drop audio reconciliation chunk 3: "), 1u);
  h.sql("DROP TRIGGER refuse_chunk_delete");

  // The waiting conditions name a column that is gone: every read fails.
  h.sql("ALTER TABLE audio_chunks RENAME COLUMN transcription_attempts TO attempts_renamed");
  const auto list = h.get("/audio/reconciliation/backlog");
  EXPECT_EQ(list.status, 500) << list.body;
  EXPECT_TRUE(list.json()["error"].get<std::string>().starts_with("db query failed: ")) << list.body;
  EXPECT_EQ(logs->count(log::Level::error, "failed to query audio reconciliation backlog summary: "), 1u);
  const auto drop = h.request("DELETE", "/audio/reconciliation/backlog/3", "", "");
  EXPECT_EQ(drop.status, 500) << drop.body;
  EXPECT_TRUE(drop.json()["error"].get<std::string>().starts_with("db query failed: ")) << drop.body;
  EXPECT_EQ(logs->count(log::Level::error, "failed to verify audio reconciliation chunk 3: "), 1u);
  EXPECT_EQ(h.count("SELECT COUNT(*) FROM audio_chunks WHERE id = 3"), 1);
}

}  // namespace
}  // namespace vistrel::engine::routes::test
