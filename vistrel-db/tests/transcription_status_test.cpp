#include <gtest/gtest.h>

#include "vistrel/db/manager.hpp"
#include "vistrel/db/testing/test_util.hpp"
#include "vistrel/db/transcription.hpp"

namespace vistrel::db {
namespace {

using O = TranscriptionOutcome;

class TranscriptionStatus : public ::testing::Test {
 protected:
  void SetUp() override {
    db = test::open_db(rt, dir.file("db.sqlite"));
    chunk = insert_chunk();
  }
  void TearDown() override { rt.run(db->close()); }

  std::int64_t insert_chunk() {
    auto r = rt.run(db->submit(InsertAudioChunk{"/a.mp4", std::nullopt}));
    if (!r) throw std::runtime_error(r.error().to_string());
    return r->id;
  }
  DbResult<void> update(std::int64_t id, O outcome) {
    return rt.run(db->update_transcription_result(id, std::move(outcome), "whisper", "mic", true, ts));
  }
  template <class T = std::int64_t>
  T value(std::string sql) {
    auto r = test::on_read(rt, db, [&](Connection& c) { return query_one<T>(c, sql); });
    if (!r) throw std::runtime_error(r.error().to_string() + " in " + sql);
    return *r;
  }
  std::string status(std::int64_t id) {
    return value<std::string>(fmt::format("SELECT transcription_status FROM audio_chunks WHERE id = {}", id));
  }
  std::int64_t attempts(std::int64_t id) {
    return value(fmt::format("SELECT transcription_attempts FROM audio_chunks WHERE id = {}", id));
  }
  std::vector<std::string> rows(std::int64_t id) {
    auto r = test::on_read(rt, db, [&](Connection& c) {
      return query_all<std::string>(
          c,
          "SELECT transcription || '|' || offset_index || '|' || text_length || '|' || timestamp || '|' || "
          "coalesce(speaker_id, 'null') FROM audio_transcriptions WHERE audio_chunk_id = ?1 ORDER BY offset_index",
          id);
    });
    return *r;
  }

  test::TempDir dir;
  test::TestRuntime rt;
  std::shared_ptr<DatabaseManager> db;
  std::int64_t chunk = 0;
  UtcTime ts = parse_rfc3339("2024-05-01T10:00:00Z")->instant;
};

TEST_F(TranscriptionStatus, PiecesReplaceRowsWithOffsetsAndByteLengths) {
  ASSERT_TRUE(update(chunk, O{O::Transcribed{{{std::nullopt, "old", 0, 1}}}}));
  ASSERT_TRUE(update(chunk, O{O::Transcribed{{{3, "  hello ", 0, 1},
                                              {std::nullopt, "   ", 1, 2},
                                              {std::nullopt, "hello", 2, 3},
                                              {std::nullopt, "héllo wörld", 3, 4}}}}));
  EXPECT_EQ(rows(chunk), (std::vector<std::string>{"hello|0|5|2024-05-01T10:00:00+00:00|3",
                                                   "héllo wörld|2|13|2024-05-01T10:00:00+00:00|null"}));
  EXPECT_EQ(status(chunk), "transcribed");
  EXPECT_EQ(attempts(chunk), 2);
  EXPECT_TRUE(value<std::int64_t>(
      fmt::format("SELECT last_transcription_attempt_at LIKE '%+00:00' FROM audio_chunks WHERE id = {}", chunk)));
}

TEST_F(TranscriptionStatus, BlankPiecesCountAsSilenceAndKeepRows) {
  ASSERT_TRUE(update(chunk, O{O::Transcribed{{{std::nullopt, "kept", 0, 1}}}}));
  ASSERT_TRUE(update(chunk, O{O::Transcribed{{{std::nullopt, " \t", 0, 1}}}}));
  EXPECT_EQ(status(chunk), "silent");
  EXPECT_EQ(rows(chunk).size(), 1u);
  ASSERT_TRUE(update(chunk, O{O::Transcribed{}}));
  EXPECT_EQ(attempts(chunk), 3);
}

TEST_F(TranscriptionStatus, RetryableFailuresFailOnTheFifthAttempt) {
  for (int i = 1; i <= 4; ++i) ASSERT_TRUE(update(chunk, O{O::Failed{fmt::format("reason {}", i)}}));
  EXPECT_EQ(status(chunk), "pending");
  EXPECT_EQ(attempts(chunk), 4);
  ASSERT_TRUE(update(chunk, O{O::Failed{"reason 5"}}));
  EXPECT_EQ(status(chunk), "failed");
  EXPECT_EQ(attempts(chunk), 5);
  EXPECT_EQ(
      value<std::string>(fmt::format("SELECT transcription_failure_reason FROM audio_chunks WHERE id = {}", chunk)),
      "reason 5");
  ASSERT_TRUE(update(chunk, O{O::Silent{}}));
  EXPECT_EQ(status(chunk), "silent");
  EXPECT_EQ(value(fmt::format("SELECT transcription_failure_reason IS NULL FROM audio_chunks WHERE id = {}", chunk)),
            1);
}

TEST_F(TranscriptionStatus, OtherOutcomes) {
  ASSERT_TRUE(update(chunk, O{O::MarkTranscribed{}}));
  ASSERT_TRUE(update(chunk, O{O::MarkTranscribed{}}));
  ASSERT_TRUE(update(chunk, O{O::Failed{"flaky"}}));
  EXPECT_EQ(status(chunk), "transcribed");  // a failure below the limit keeps the status
  EXPECT_EQ(attempts(chunk), 3);
  auto other = insert_chunk();
  ASSERT_TRUE(update(other, O{O::FailedPermanently{"corrupt file"}}));
  EXPECT_EQ(status(other), "failed");
  EXPECT_EQ(attempts(other), 1);
  // A missing chunk: single-statement outcomes change nothing and succeed.
  ASSERT_TRUE(update(999999, O{O::Silent{}}));
  ASSERT_TRUE(update(999999, O{O::Failed{"x"}}));
  EXPECT_EQ(value("SELECT count(*) FROM audio_chunks"), 2);
}

TEST_F(TranscriptionStatus, AFailingInsertRollsBackTheWholeAttempt) {
  ASSERT_TRUE(update(chunk, O{O::Transcribed{{{std::nullopt, "before", 0, 1}}}}));
  // The foreign key of audio_transcriptions rejects a missing chunk: nothing is kept.
  auto missing = update(999999, O{O::Transcribed{{{std::nullopt, "x", 0, 1}}}});
  ASSERT_FALSE(missing);
  // A failing insert for an existing chunk undoes its delete.
  ASSERT_TRUE(
      rt.run(db->submit(ExecuteSql{"CREATE TRIGGER boom BEFORE INSERT ON audio_transcriptions WHEN "
                                   "NEW.transcription = 'boom' BEGIN SELECT RAISE(ABORT, 'boom'); END",
                                   {}})));
  auto r = update(chunk, O{O::Transcribed{{{std::nullopt, "fine", 0, 1}, {std::nullopt, "boom", 1, 2}}}});
  ASSERT_FALSE(r);
  EXPECT_EQ(rows(chunk), (std::vector<std::string>{"before|0|6|2024-05-01T10:00:00+00:00|null"}));
  EXPECT_EQ(attempts(chunk), 1);
  EXPECT_EQ(status(chunk), "transcribed");
}

}  // namespace
}  // namespace vistrel::db
