#include <gtest/gtest.h>

#include "vistrel/db/testing/search_fixture.hpp"

namespace vistrel::db {
namespace {

using test::SearchFixture;
using test::utc;

class Timeline : public ::testing::Test {
 protected:
  TimeSeriesChunk read(std::string_view from = "2024-05-01T11:00:00Z", std::string_view to = "2024-05-01T13:00:00Z") {
    auto r = fx.run(fx.db().timeline_range_query(utc(from), utc(to)));
    EXPECT_TRUE(r) << r.error().to_string();
    return r ? *r : TimeSeriesChunk{};
  }
  // Frames at the given times (HH:MM:SS on 2024-05-01), ids from 1 in this order.
  void frames(std::initializer_list<std::string_view> times) {
    for (auto t : times) {
      fx.sql(
          fmt::format("INSERT INTO frames (timestamp, offset_index, app_name, full_text, snapshot_path, device_name) "
                      "VALUES ('2024-05-01T{}+00:00', 0, 'App', 'text at {}', '/s.jpg', 'mon')",
                      t, t));
    }
  }
  std::int64_t audio(std::string_view time, std::string start = "NULL", std::string end = "NULL") {
    fx.sql(
        fmt::format("INSERT INTO audio_chunks (file_path, timestamp) VALUES ('/a.mp4', '2024-05-01T{}+00:00')", time));
    std::int64_t chunk = fx.raw().last_insert_rowid();
    fx.sql(fmt::format(
        "INSERT INTO audio_transcriptions (audio_chunk_id, offset_index, timestamp, transcription, device, "
        "is_input_device, start_time, end_time) VALUES ({}, 0, '2024-05-01T{}+00:00', 'said', 'mic', 1, {}, {})",
        chunk, time, start, end));
    return chunk;
  }
  void segment(std::string_view captured_at, std::string_view text = "live words") {
    fx.sql("INSERT OR IGNORE INTO meetings (id, meeting_start, meeting_app) VALUES (1, 'x', 'Zoom')");
    fx.sql(
        fmt::format("INSERT INTO meeting_transcript_segments (meeting_id, provider, item_id, device_type, "
                    "speaker_name, transcript, "
                    "captured_at) VALUES (1, 'p', '{0}', 'input', NULL, '{1}', '{0}')",
                    captured_at, text));
  }
  // Frame ids that carry an audio entry of the chunk.
  static std::vector<std::int64_t> carriers(const TimeSeriesChunk& c, std::int64_t chunk_id) {
    std::vector<std::int64_t> out;
    for (const auto& f : c.frames) {
      for (const auto& a : f.audio_entries) {
        if (a.audio_chunk_id == chunk_id) out.push_back(f.frame_id);
      }
    }
    std::sort(out.begin(), out.end());
    return out;
  }
  SearchFixture fx;
};

TEST_F(Timeline, EmptyWindowKeepsBoundsAndDropsAudio) {
  audio("12:00:00");
  auto c = read();
  EXPECT_TRUE(c.frames.empty());
  EXPECT_EQ(c.start_time, utc("2024-05-01T11:00:00Z"));
  EXPECT_EQ(c.end_time, utc("2024-05-01T13:00:00Z"));
}

TEST_F(Timeline, FramesNewestFirstWithEntries) {
  frames({"11:00:00", "12:00:00"});
  fx.sql(
      "INSERT INTO frames (timestamp, offset_index, device_name) VALUES ('2024-05-01T11:30:00+00:00', 0, 'mon');"
      "INSERT INTO frames (timestamp, offset_index, full_text, snapshot_path, device_name) "
      "VALUES ('2024-05-01T12:00:00+00:00', 0, 'twin', '/t.jpg', 'mon');"
      "INSERT INTO frames (timestamp, offset_index, full_text, snapshot_path, device_name) "
      "VALUES ('2024-05-01T12:30:00+00:00', 0, 'archived', 'cloud://b/x.jpg', 'mon');"
      "INSERT INTO frames (timestamp, offset_index, full_text, snapshot_path, device_name) "
      "VALUES ('2024-05-01T13:00:00.001+00:00', 0, 'late', '/l.jpg', 'mon');");
  auto c = read();
  ASSERT_EQ(c.frames.size(), 3u);
  // The first row read of the duplicate key gives the id; both rows give an entry.
  EXPECT_TRUE(c.frames[0].frame_id == 2 || c.frames[0].frame_id == 4) << c.frames[0].frame_id;
  ASSERT_EQ(c.frames[0].ocr_entries.size(), 2u);
  EXPECT_EQ(c.frames[1].frame_id, 3);
  EXPECT_TRUE(c.frames[1].ocr_entries.empty());  // no text, no path
  EXPECT_EQ(c.frames[1].machine_id, "");         // NULL read as present empty text
  EXPECT_EQ(c.frames[2].frame_id, 1);
  EXPECT_DOUBLE_EQ(c.frames[2].fps, 0.033);
  EXPECT_EQ(c.frames[2].ocr_entries[0].text, "text at 11:00:00");
  EXPECT_EQ(c.frames[2].ocr_entries[0].video_file_path, "/s.jpg");
}

TEST_F(Timeline, AttachRangeIsInclusive) {
  frames({"11:59:46.999", "11:59:47", "12:00:19", "12:00:19.001"});
  auto chunk = audio("12:00:00", "2.0", "4.0");
  auto c = read();
  EXPECT_EQ(carriers(c, chunk), (std::vector<std::int64_t>{2, 3}));
  for (const auto& f : c.frames) {
    for (const auto& a : f.audio_entries) {
      EXPECT_EQ(a.start_time, 2.0);
      EXPECT_EQ(a.end_time, 4.0);
      EXPECT_NEAR(a.duration_secs, 2.0, 1e-3);  // julianday arithmetic in SQL
    }
  }
}

TEST_F(Timeline, FallBackAttachment) {
  frames({"11:10:00", "11:20:00", "12:50:00"});
  auto between = audio("12:00:00");  // no frame within 15 s: the latest frame before it
  auto c = read();
  EXPECT_EQ(carriers(c, between), (std::vector<std::int64_t>{2}));
  auto before = audio("11:05:00");  // every frame is later: the earliest
  c = read();
  EXPECT_EQ(carriers(c, before), (std::vector<std::int64_t>{1}));
  // An end far before the start gives an inverted window: the fall-back takes it.
  auto inverted = audio("11:20:10", "100.0", "1.0");
  c = read();
  EXPECT_EQ(carriers(c, inverted), (std::vector<std::int64_t>{2}));
  // NULL offsets read as 0.0: window is the instant +-15 s.
  for (const auto& f : c.frames) {
    for (const auto& a : f.audio_entries) {
      if (a.audio_chunk_id == between) {
        EXPECT_EQ(a.start_time, 0.0);
        EXPECT_EQ(a.speaker_id, 0);
      }
    }
  }
}

TEST_F(Timeline, MeetingSegmentsThatRepeatAudioAreDropped) {
  frames({"12:00:00"});
  audio("12:00:00");
  segment("2024-05-01T12:00:15+00:00", "dup at 15000 ms");
  segment("2024-05-01T12:00:15.001+00:00", "kept at 15001 ms");
  segment("2024-05-01T11:59:44.999+00:00", "kept before");
  segment("2024-05-01 12:10:00", "other text form");
  segment("2024-05-01T12:20:00+00:00", "   ");
  auto c = read();
  ASSERT_EQ(c.frames.size(), 1u);
  std::vector<std::string> texts;
  for (const auto& a : c.frames[0].audio_entries) {
    if (a.audio_chunk_id == -1) {
      texts.push_back(a.transcription);
      EXPECT_EQ(a.audio_file_path, "");
      EXPECT_EQ(a.speaker_name, "");
      EXPECT_EQ(a.speaker_id, 0);
      EXPECT_EQ(a.start_time, 0.0);
    }
  }
  std::sort(texts.begin(), texts.end());
  EXPECT_EQ(texts, (std::vector<std::string>{"kept at 15001 ms", "kept before", "other text form"}));
}

TEST_F(Timeline, CloudAudioLeftOut) {
  frames({"12:00:00"});
  fx.sql(
      "INSERT INTO audio_chunks (id, file_path, timestamp) VALUES (50, 'cloud://a', '2024-05-01T12:00:00+00:00');"
      "INSERT INTO audio_transcriptions (audio_chunk_id, offset_index, timestamp, transcription, device) "
      "VALUES (50, 0, '2024-05-01T12:00:00+00:00', 'archived', 'mic')");
  auto c = read();
  ASSERT_EQ(c.frames.size(), 1u);
  EXPECT_TRUE(c.frames[0].audio_entries.empty());
}

}  // namespace
}  // namespace vistrel::db
