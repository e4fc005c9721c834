// The activity summary's agent-context parts on a real database.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "vistrel/db/time.hpp"
#include "vistrel/engine/api/response.hpp"
#include "vistrel/engine/routes/activity_summary.hpp"

#include "routes_fixture.hpp"

namespace vistrel::engine::routes::activity_summary {
namespace {

class ActivityContextTest : public ::testing::Test {
 protected:
  ActivityContextInputs inputs() {
    ActivityContextInputs in;
    in.start = "2024-05-01T00:00:00Z";
    in.end = "2024-05-02T00:00:00Z";
    return in;
  }
  ActivityContext run(const ActivityContextInputs& in) { return fx.rt().run(build_activity_context(fx.db(), in)); }
  // One audio chunk and transcription per row.
  void audio(int id, const std::string& ts, const std::string& text, const char* speaker_id = "NULL") {
    fx.sql(
        fmt::format("INSERT INTO audio_chunks (id, file_path, timestamp) VALUES ({0}, '/a/{0}.mp4', '{1}');"
                    "INSERT INTO audio_transcriptions (audio_chunk_id, offset_index, timestamp, transcription, "
                    "speaker_id) VALUES ({0}, 0, '{1}', '{2}', {3});",
                    id, ts, sql_text(text), speaker_id));
  }
  static std::string sql_text(std::string s) {
    std::string out;
    for (char c : s) {
      out += c;
      if (c == '\'') out += '\'';
    }
    return out;
  }
  test::DbFixture fx;
};

TEST_F(ActivityContextTest, PartsNotAskedForAreAbsent) {
  auto ctx = run(inputs());
  EXPECT_FALSE(ctx.recording);
  EXPECT_FALSE(ctx.memories);
  EXPECT_FALSE(ctx.snippets);
}

TEST_F(ActivityContextTest, RecordingStatus) {
  auto in = inputs();
  in.include_recording = true;
  auto empty = run(in);
  ASSERT_TRUE(empty.recording);
  EXPECT_EQ(*empty.recording, (RecordingStatus{std::nullopt, std::nullopt, 0, 0, false}));
  std::string json;
  write_json(json, *empty.recording);
  EXPECT_EQ(
      json,
      R"({"last_frame_at":null,"last_audio_at":null,"frames_in_range":0,"audio_segments_in_range":0,"recent_capture":false})");

  const std::string recent = db::format_db_timestamp(std::chrono::time_point_cast<std::chrono::nanoseconds>(
      std::chrono::system_clock::now() - std::chrono::seconds(100)));
  fx.sql(
      fmt::format("INSERT INTO video_chunks (id, file_path, device_name) VALUES (1, '/v.mp4', 'm');"
                  "INSERT INTO frames (id, video_chunk_id, offset_index, timestamp, app_name, device_name) VALUES "
                  "(1, 1, 0, '2024-05-01T10:00:00+00:00', 'O''Brien''s App', 'm'),"
                  "(2, 1, 1, '2024-05-01T11:00:00+00:00', 'Other', 'm'),"
                  "(3, 1, 2, '{}', 'Other', 'm');",
                  recent));
  audio(1, "2024-05-01T10:30:00+00:00", "hello there");
  in.app_name = "O'Brien's App";
  auto st = run(in);
  ASSERT_TRUE(st.recording);
  EXPECT_EQ(st.recording->frames_in_range, 1);
  EXPECT_EQ(st.recording->audio_segments_in_range, 1);
  EXPECT_EQ(st.recording->last_frame_at, recent);
  EXPECT_EQ(st.recording->last_audio_at, "2024-05-01T10:30:00+00:00");
  EXPECT_TRUE(st.recording->recent_capture);
  in.app_name = "' OR 1=1 --";
  EXPECT_EQ(run(in).recording->frames_in_range, 0);
}

TEST_F(ActivityContextTest, MemoriesAreBoundedAndCut) {
  std::string sql;
  for (int i = 1; i <= 25; ++i)
    sql +=
        fmt::format("INSERT INTO memories (content, importance, tags, created_at) VALUES ('memory {}', {}, {}, 'c{}');",
                    i, i / 100.0, i == 25 ? "'[\"x\",\"y\"]'" : "'oops'", i);
  sql += fmt::format("INSERT INTO memories (content, importance) VALUES ('{} needle', 0.001);", std::string(593, 'm'));
  fx.sql(sql);
  auto in = inputs();
  in.include_memories = true;
  struct {
    std::uint32_t max;
    std::size_t expected;
  } cases[] = {{0, 1}, {3, 3}, {100, 20}};
  for (const auto& c : cases) {
    in.max_memories = c.max;
    auto ctx = run(in);
    ASSERT_TRUE(ctx.memories);
    EXPECT_EQ(ctx.memories->size(), c.expected) << c.max;
  }
  in.max_memories = 1;
  auto top = run(in).memories->front();
  EXPECT_EQ(top.content, "memory 25");
  EXPECT_EQ(top.tags, (std::vector<std::string>{"x", "y"}));
  std::string json;
  write_json(json, top);
  EXPECT_EQ(json,
            R"({"id":25,"content":"memory 25","source":"user","tags":["x","y"],"importance":0.25,"created_at":"c25"})");

  in.q = "needle";
  auto cut = run(in).memories.value_or(std::vector<ActivityMemory>{});
  ASSERT_EQ(cut.size(), 1u);
  EXPECT_EQ(cut.front().content, std::string(468, 'm') + "...(truncated 132 chars)");
  EXPECT_TRUE(cut.front().tags.empty());
}

TEST_F(ActivityContextTest, SnippetsMixScreenAndAudioNewestFirst) {
  audio(1, "2024-05-01T10:05:00+00:00", "an older audio remark that is long enough");
  audio(2, "2024-05-01T10:20:00+00:00", "the newest audio remark that is long enough", "7");
  audio(3, "2024-05-01T10:10:00+00:00", "   THE QUARTERLY REPORT IS READY   ");
  audio(4, "2024-05-01T10:11:00+00:00", std::string(200, 'a'));
  fx.sql("INSERT INTO speakers (id, name) VALUES (7, 'Ann');");
  auto in = inputs();
  in.include_snippets = true;
  in.key_texts = {{"nineteen bytes text", "App", "Win", "2024-05-01T10:30:00Z"},
                  {"the quarterly report is ready", "Docs", "", "2024-05-01T10:15:00Z"},
                  {"a screen text long enough to count", "App", "Win", "2024-05-01T10:00:00Z"}};
  struct Case {
    std::uint32_t max, chars;
    std::vector<std::string> sources;
    std::vector<std::string> texts;
  };
  std::vector<Case> cases = {
      // One screen and one audio candidate; the newer one stays.
      {1, 300, {"audio"}, {"the newest audio remark that is long enough"}},
      {0, 300, {}, {}},
      // Two screen snippets, two audio rows (newest first); the repeat of a screen text is dropped.
      {4,
       300,
       {"audio", "screen", "audio", "screen"},
       {"the newest audio remark that is long enough", "the quarterly report is ready", std::string(200, 'a'),
        "a screen text long enough to count"}},
  };
  for (const auto& c : cases) {
    in.max_snippets = c.max;
    in.max_snippet_chars = c.chars;
    auto ctx = run(in);
    ASSERT_TRUE(ctx.snippets) << c.max;
    std::vector<std::string> sources, texts;
    for (const auto& s : *ctx.snippets) {
      sources.push_back(s.source);
      texts.push_back(s.text);
    }
    EXPECT_EQ(sources, c.sources) << c.max;
    EXPECT_EQ(texts, c.texts) << c.max;
  }
  in.max_snippets = 4;
  in.max_snippet_chars = 50;  // raised to 160
  auto ctx = run(in);
  ASSERT_EQ(ctx.snippets->size(), 4u);
  EXPECT_EQ((*ctx.snippets)[2].text, std::string(128, 'a') + "...(truncated 72 chars)");
  EXPECT_EQ((*ctx.snippets)[0].speaker, "Ann");
  EXPECT_EQ((*ctx.snippets)[2].speaker, "Unknown");
  EXPECT_EQ((*ctx.snippets)[1].window_name, std::nullopt);
  std::string json;
  write_json(json, (*ctx.snippets)[1]);
  EXPECT_EQ(
      json,
      R"({"source":"screen","text":"the quarterly report is ready","app_name":"Docs","window_name":null,"speaker":null,"timestamp":"2024-05-01T10:15:00Z"})");
  in.max_snippet_chars = 5000;  // lowered to 1200
  audio(5, "2024-05-01T10:25:00+00:00", std::string(1300, 'b'));
  ctx = run(in);
  EXPECT_EQ(ctx.snippets->front().text, std::string(1168, 'b') + "...(truncated 132 chars)");
}

TEST_F(ActivityContextTest, QueryTextMatchesLiterally) {
  audio(1, "2024-05-01T10:00:00+00:00", "discount 50% off_today it's great news");
  audio(2, "2024-05-01T10:01:00+00:00", "discount 50 percent offXtoday it's great news");
  audio(3, "2024-05-01T10:02:00+00:00", "a back\\slash 50% off_today it's here");
  auto in = inputs();
  in.include_snippets = true;
  in.max_snippets = 12;
  in.q = " 50% off_today it's ";
  auto ctx = run(in);
  ASSERT_TRUE(ctx.snippets);
  std::vector<std::string> texts;
  for (const auto& s : *ctx.snippets) texts.push_back(s.text);
  EXPECT_EQ(texts, (std::vector<std::string>{"a back\\slash 50% off_today it's here",
                                             "discount 50% off_today it's great news"}));
  in.q = "back\\slash";
  ctx = run(in);
  ASSERT_EQ(ctx.snippets->size(), 1u);
  in.q = "%";
  EXPECT_EQ(run(in).snippets->size(), 2u);
  EXPECT_EQ(escape_like("a\\b%c_d'e"), "a\\\\b\\%c\\_d'e");
}

TEST_F(ActivityContextTest, APartFailsAlone) {
  vistrel::testing::ScopedLogCapture logs;
  fx.sql(
      "INSERT INTO memories (content) VALUES ('kept');"
      "ALTER TABLE speakers RENAME TO speakers_gone;");
  auto in = inputs();
  in.include_recording = in.include_memories = in.include_snippets = true;
  in.max_snippets = 4;
  in.max_memories = 5;
  in.key_texts = {{"a screen text long enough to count", "App", "Win", "2024-05-01T10:00:00Z"}};
  auto ctx = run(in);
  EXPECT_TRUE(ctx.recording);
  ASSERT_TRUE(ctx.memories);
  EXPECT_EQ(ctx.memories->size(), 1u);
  EXPECT_FALSE(ctx.snippets);  // the screen snippets go with the failed audio query
  EXPECT_EQ(logs->count(log::Level::error, "activity summary: snippets failed: "), 1u);
}

TEST(TruncateWithMarker, Table) {
  struct {
    std::string text;
    std::size_t max;
    std::string expected;
  } cases[] = {
      {"short", 500, "short"},
      {std::string(200, 'x'), 160, std::string(128, 'x') + "...(truncated 72 chars)"},
      {"abcdef", 3, "...(truncated 6 chars)"},
      {std::string(40, 'e') + "é", 40, std::string(8, 'e') + "...(truncated 33 chars)"},
  };
  for (const auto& c : cases) EXPECT_EQ(truncate_with_marker(c.text, c.max), c.expected) << c.max;
}

}  // namespace
}  // namespace vistrel::engine::routes::activity_summary
