#include <thread>

#include <gtest/gtest.h>

#include "vistrel/db/testing/search_fixture.hpp"
#include "vistrel/runtime/time.hpp"
#include "vistrel/testing/matchers.hpp"

using vistrel::testing::IsOk;

namespace vistrel::db {
namespace {

using test::SearchFixture;
using test::utc;

class Reads : public ::testing::Test {
 protected:
  void SetUp() override { fx.seed(); }
  SearchFixture fx;
};

TEST_F(Reads, Meeting) {
  auto logs = test::capture_logs();
  auto m = fx.run(fx.db().get_meeting_by_id(7));
  ASSERT_TRUE(m) << m.error().to_string();
  EXPECT_EQ(m->meeting_app, "Zoom");
  EXPECT_EQ(m->title, "Sync");
  auto none = fx.run(fx.db().get_meeting_by_id(8));
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().kind, DbErrorKind::row_not_found);
  EXPECT_EQ(logs->count("get_meeting_by_id"), 0u);
}

TEST_F(Reads, Speaker) {
  fx.sql("INSERT INTO speakers (id, name, metadata) VALUES (9, NULL, NULL), (10, X'01', '{}')");
  auto s = fx.run(fx.db().get_speaker_by_id(1));
  ASSERT_THAT(s, IsOk());
  EXPECT_EQ(*s, (Speaker{1, "Alice", R"({"team":"a"})"}));
  auto unnamed = fx.run(fx.db().get_speaker_by_id(9));
  ASSERT_THAT(unnamed, IsOk());
  EXPECT_EQ(*unnamed, (Speaker{9, "", ""}));
  auto wrong = fx.run(fx.db().get_speaker_by_id(10));  // a BLOB name
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().kind, DbErrorKind::decode);
  auto none = fx.run(fx.db().get_speaker_by_id(99));
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().kind, DbErrorKind::row_not_found);
}

TEST_F(Reads, OcrTextPositions) {
  fx.sql("INSERT INTO ocr_text (frame_id, text, text_json) VALUES (3, 'x', NULL)");
  auto words = fx.run(fx.db().get_ocr_text_json(1));
  ASSERT_THAT(words, IsOk());
  ASSERT_EQ(words->size(), 1u);  // the blank word is dropped
  EXPECT_EQ((*words)[0].text, "alpha");
  EXPECT_FLOAT_EQ((*words)[0].bounds.left, 0.1f);
  for (std::int64_t frame : {2, 3, 99}) {  // bad JSON, NULL, no row
    auto r = fx.run(fx.db().get_ocr_text_json(frame));
    ASSERT_THAT(r, IsOk()) << frame;
    EXPECT_TRUE(r->empty()) << frame;
  }
}

TEST_F(Reads, FrameAccessibility) {
  fx.sql("UPDATE frames SET accessibility_tree_json = '[]' WHERE id = 2");
  auto r = fx.run(fx.db().get_frame_accessibility_data(2));
  ASSERT_THAT(r, IsOk());
  EXPECT_EQ(r->first, "Slack general channel");
  EXPECT_EQ(r->second, "[]");
  auto none = fx.run(fx.db().get_frame_accessibility_data(99));
  ASSERT_THAT(none, IsOk());
  EXPECT_FALSE(none->first);
  EXPECT_FALSE(none->second);
  auto empty = fx.run(fx.db().get_frame_accessibility_data(1));
  ASSERT_TRUE(empty);
  EXPECT_FALSE(empty->first);
}

TEST_F(Reads, AudioWithTranscriptions) {
  fx.sql(
      "INSERT INTO audio_transcriptions (audio_chunk_id, offset_index, timestamp, transcription, device) VALUES "
      "(1, 1, '2024-05-01T10:00:40+00:00', 'second part', 'mic')");
  auto r = fx.run(fx.db().get_audio_with_transcriptions(utc("2024-05-01T10:00:30Z"), utc("2024-05-01T10:05:00Z")));
  ASSERT_TRUE(r) << r.error().to_string();
  std::vector<std::int64_t> chunks;
  for (auto& row : *r) chunks.push_back(row.id);
  // Chunk 3 is in the cloud archive; chunk 6 has no transcription; the bounds are inclusive.
  EXPECT_EQ(chunks, (std::vector<std::int64_t>{1, 1, 2, 4, 6}));
  const auto& bare = r->back();
  EXPECT_EQ(bare.file_path, "/a/6.mp4");
  EXPECT_FALSE(bare.transcription);
  EXPECT_FALSE(bare.is_input_device);
  EXPECT_EQ(bare.timestamp, "2024-05-01T10:05:00+00:00");  // the chunk's
}

TEST_F(Reads, MarkMediaEvicted) {
  fx.sql(
      "WITH RECURSIVE n(x) AS (SELECT 100 UNION ALL SELECT x + 1 FROM n WHERE x < 1099) "
      "INSERT INTO audio_chunks (id, file_path, timestamp) SELECT x, '/a/' || x, '2024-05-01T09:00:00+00:00' FROM n");
  std::vector<std::int64_t> ids;
  for (std::int64_t i = 100; i < 1100; ++i) ids.push_back(i);
  ids.push_back(99999);  // no such row
  auto body = [&]() -> boost::asio::awaitable<DbResult<std::int64_t>> {
    auto tx = co_await ImmediateTx::begin(fx.db());
    if (!tx) co_return std::unexpected(tx.error());
    auto n = co_await DatabaseManager::mark_media_evicted(*tx, EvictableTable::AudioChunks, ids);
    if (!n) co_return n;
    auto c = co_await std::move(*tx).commit();
    if (!c) co_return std::unexpected(c.error());
    co_return n;
  };
  auto n = fx.run(body());
  ASSERT_TRUE(n) << n.error().to_string();
  EXPECT_EQ(*n, 1000);
  EXPECT_EQ(test::scalar<std::int64_t>(fx.raw(), "SELECT COUNT(*) FROM audio_chunks WHERE file_path = ''"), 1000);
  auto stamp = test::scalar<std::string>(fx.raw(), "SELECT evicted_at FROM audio_chunks WHERE id = 100");
  EXPECT_TRUE(parse_rfc3339(stamp)) << stamp;
  EXPECT_TRUE(stamp.ends_with("+00:00")) << stamp;
  EXPECT_EQ(test::scalar<std::int64_t>(fx.raw(), "SELECT COUNT(*) FROM video_chunks WHERE file_path = ''"), 0);

  // Slices of 500: 1001 ids run 500, 500 and 1 placeholders.
  std::vector<std::size_t> slices;
  auto empty = mark_media_evicted_on(fx.raw(), EvictableTable::VideoChunks, {}, "t",
                                     [&](std::size_t k) { slices.push_back(k); });
  ASSERT_TRUE(empty);
  EXPECT_EQ(*empty, 0);
  EXPECT_TRUE(slices.empty());
  auto video = mark_media_evicted_on(fx.raw(), EvictableTable::VideoChunks, ids, "2024-05-01T00:00:00+00:00",
                                     [&](std::size_t k) { slices.push_back(k); });
  ASSERT_THAT(video, IsOk());
  EXPECT_EQ(slices, (std::vector<std::size_t>{500, 500, 1}));
}

// Connection-level errors are retried twice, 50 ms and 100 ms apart; others end at once.
TEST(MeetingRetry, FatalErrorsOnlyWithBackoff) {
  auto clock = std::make_shared<runtime::VirtualClock>();
  test::TestRuntime rt(clock);
  auto logs = test::capture_logs();
  std::vector<runtime::Instant> at;
  auto fatal = [&](int) -> boost::asio::awaitable<MeetingAttempt> {
    return [](std::vector<runtime::Instant>* times) -> boost::asio::awaitable<MeetingAttempt> {
      times->push_back(co_await runtime::now());
      MeetingAttempt a;
      a.acquired = true;
      a.result = std::unexpected(DbError::database(11, "database disk image is malformed"));
      co_return a;
    }(&at);
  };
  std::thread driver([&] {
    for (int i = 0; i < 2; ++i) {
      clock->wait_for_timers(1);
      clock->advance(std::chrono::milliseconds(50 * (i + 1)));
    }
  });
  auto r = rt.run(read_meeting_with_retry(fatal));
  driver.join();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, 11);
  ASSERT_EQ(at.size(), 3u);
  EXPECT_EQ(at[1] - at[0], std::chrono::milliseconds(50));
  EXPECT_EQ(at[2] - at[1], std::chrono::milliseconds(100));
  auto warnings = logs->find("db: get_meeting_by_id read connection error");
  ASSERT_EQ(warnings.size(), 3u);
  EXPECT_NE(warnings[0].text().find("(attempt 1/3)"), std::string::npos);
  EXPECT_NE(warnings[2].text().find("(attempt 3/3)"), std::string::npos);
  EXPECT_EQ(warnings[0].level, log::Level::warn);

  // Not found, or a failed acquire: one attempt, no warning.
  for (bool acquired : {true, false}) {
    logs->clear();
    int calls = 0;
    auto once = [&](int) -> boost::asio::awaitable<MeetingAttempt> {
      return [](int* n, bool acq) -> boost::asio::awaitable<MeetingAttempt> {
        ++*n;
        MeetingAttempt a;
        a.acquired = acq;
        a.result = std::unexpected(acq ? DbError::row_not_found() : DbError::pool_timed_out());
        co_return a;
      }(&calls, acquired);
    };
    auto one = rt.run(read_meeting_with_retry(once));
    EXPECT_FALSE(one);
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(logs->count("get_meeting_by_id"), 0u);
  }
}

}  // namespace
}  // namespace vistrel::db
