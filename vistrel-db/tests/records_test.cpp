// Column reading rules, the row types and the JSON forms of the records.
#include "vistrel/db/records.hpp"

#include <nlohmann/json.hpp>

#include "vistrel/db/testing/test_util.hpp"
#include "vistrel/testing/matchers.hpp"

using vistrel::testing::IsOk;

namespace vistrel::db {
namespace {

class DbRows : public ::testing::Test {
 protected:
  test::TempDir dir;
  Connection conn = test::open_raw(dir.file("rows.sqlite"));
};

TEST_F(DbRows, ColumnRulesByStorageClass) {
  auto st = conn.prepare(
      "SELECT 7 AS i, NULL AS n, 1.5 AS r, 'txt' AS t, x'00ff' AS b, 0 AS z, 4294967297 AS big, "
      "'2024-05-01 10:00:00' AS ts, 1714557600 AS ts_int, CAST(x'ff' AS TEXT) AS bad_utf8");
  ASSERT_THAT(st, IsOk());
  ASSERT_TRUE(*st->step());
  EXPECT_EQ(*st->get<std::int64_t>("i"), 7);
  EXPECT_EQ(*st->get<std::int64_t>("n"), 0);
  EXPECT_EQ(*st->get<std::string>("n"), "");
  EXPECT_EQ(*st->get<double>("n"), 0.0);
  EXPECT_EQ(*st->get<bool>("n"), false);
  EXPECT_EQ(*st->get<std::optional<std::int64_t>>("n"), std::nullopt);
  EXPECT_EQ(*st->get<std::optional<std::string>>("t"), "txt");
  EXPECT_EQ(*st->get<bool>("i"), true);
  EXPECT_EQ(*st->get<bool>("z"), false);
  EXPECT_EQ(*st->get<std::int32_t>("big"), 1) << "an int32 keeps the low 32 bits";
  EXPECT_EQ(*st->get<Blob>("b"), (Blob{0x00, 0xff}));
  EXPECT_EQ(*st->get<UtcTime>("ts"), *st->get<UtcTime>("ts_int"));

  struct Mismatch {
    const char* column;
    DbResult<int> (*read)(const Statement&, const char*);
  };
  auto as_int = [](const Statement& s, const char* c) -> DbResult<int> {
    auto v = s.get<std::int64_t>(c);
    if (!v) return std::unexpected(v.error());
    return 0;
  };
  auto as_double = [](const Statement& s, const char* c) -> DbResult<int> {
    auto v = s.get<double>(c);
    if (!v) return std::unexpected(v.error());
    return 0;
  };
  auto as_text = [](const Statement& s, const char* c) -> DbResult<int> {
    auto v = s.get<std::string>(c);
    if (!v) return std::unexpected(v.error());
    return 0;
  };
  auto as_time = [](const Statement& s, const char* c) -> DbResult<int> {
    auto v = s.get<UtcTime>(c);
    if (!v) return std::unexpected(v.error());
    return 0;
  };
  for (const auto& m : std::vector<Mismatch>{
           {"r", as_int}, {"i", as_double}, {"b", as_text}, {"bad_utf8", as_text}, {"n", as_time}, {"t", as_time}}) {
    auto r = m.read(*st, m.column);
    ASSERT_FALSE(r) << m.column;
    EXPECT_EQ(r.error().kind, DbErrorKind::decode) << m.column;
    EXPECT_EQ(r.error().context, m.column);
  }
  auto missing = st->get<std::int64_t>("nope");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind, DbErrorKind::column_not_found);
  EXPECT_NE(missing.error().to_string().find("nope"), std::string::npos);
}

TEST_F(DbRows, RowTypes) {
  auto elements = query_all<ElementRow>(
      conn,
      "SELECT 1 AS id, 2 AS frame_id, 'ocr' AS source, 'line' AS role, NULL AS text, NULL AS parent_id, NULL AS depth, "
      "NULL AS left_bound, NULL AS top_bound, NULL AS width_bound, NULL AS height_bound, 87.5 AS confidence, "
      "NULL AS sort_order, NULL AS on_screen");
  ASSERT_TRUE(elements) << elements.error().to_string();
  ASSERT_EQ(elements->size(), 1u);
  const auto& e = elements->front();
  EXPECT_EQ(e.depth, 0);
  EXPECT_EQ(e.sort_order, 0);
  EXPECT_FALSE(e.left_bound || e.top_bound || e.width_bound || e.height_bound);
  EXPECT_FALSE(e.on_screen.has_value());
  EXPECT_EQ(e.confidence, 87.5);

  auto kw = query_one<KeywordFrameTextRow>(
      conn,
      "SELECT 5 AS id, '2024-05-01T10:00:00+00:00' AS timestamp, NULL AS url, 'App' AS app_name, 'Win' AS window_name, "
      "'text' AS ocr_text, NULL AS text_json, NULL AS accessibility_tree_json, 'ocr' AS text_source");
  ASSERT_TRUE(kw) << kw.error().to_string();
  EXPECT_EQ(kw->url, "");
  EXPECT_EQ(kw->text_json, "");
  EXPECT_EQ(kw->text_source, "ocr");

  auto wrong = query_one<AudioChunksResponse>(
      conn, "SELECT 3 AS id, NULL AS start_time, NULL AS end_time, '/a' AS file_path, 0 AS timestamp");
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().kind, DbErrorKind::column_not_found);
  EXPECT_EQ(wrong.error().context, "audio_chunk_id");

  auto live = query_one<MeetingTranscriptSegment>(
      conn,
      "SELECT 9 AS id, 4 AS meeting_id, 'live' AS source, 'deepgram' AS provider, NULL AS model, 'it-1' AS item_id, "
      "'Mic' AS device_name, 'input' AS device_type, NULL AS audio_transcription_id, NULL AS audio_chunk_id, "
      "NULL AS audio_file_path, NULL AS speaker_id, 'Ann' AS speaker_name, 'hello' AS transcript, "
      "'2024-05-01T10:00:00+00:00' AS captured_at, '2024-05-01T10:00:01.000+00:00' AS created_at");
  ASSERT_TRUE(live) << live.error().to_string();
  nlohmann::ordered_json j = *live;
  std::vector<std::string> keys;
  for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "meetingId", "source", "provider", "model", "itemId", "deviceName",
                                            "deviceType", "audioTranscriptionId", "audioChunkId", "audioFilePath",
                                            "speakerId", "speakerName", "transcript", "capturedAt", "createdAt"}));
  EXPECT_TRUE(j["audioChunkId"].is_null());
  EXPECT_EQ(j["speakerName"], "Ann");
}

TEST(DbRecords, MeetingRecordJson) {
  MeetingRecord open{
      1,     "2024-05-01T10:00:00+00:00",    std::nullopt, "zoom", std::nullopt, std::nullopt, std::nullopt,
      "app", "2024-05-01T10:00:00.123+00:00"};
  nlohmann::ordered_json j = open;
  EXPECT_EQ(j.dump(), R"({"id":1,"meeting_start":"2024-05-01T10:00:00+00:00","meeting_end":null,"meeting_app":"zoom",)"
                      R"("title":null,"attendees":null,"note":null,"detection_source":"app",)"
                      R"("created_at":"2024-05-01T10:00:00.123+00:00"})");
}

TEST(DbRecords, TagAndOcrEngineForms) {
  EXPECT_EQ(nlohmann::ordered_json(TagContentType::Vision).dump(), R"("vision")");
  EXPECT_EQ(tag_content_type_from_json(nlohmann::ordered_json("audio")), TagContentType::Audio);
  EXPECT_EQ(tag_content_type_from_json(nlohmann::ordered_json("Audio")), std::nullopt);

  OcrEngine apple{OcrEngine::Kind::AppleNative, {}};
  EXPECT_EQ(apple.text(), "AppleNative");
  EXPECT_EQ(nlohmann::ordered_json(apple).dump(), R"("AppleNative")");
  OcrEngine custom{OcrEngine::Kind::Custom, {"https://ocr.example/v1", "sk-secret", 5000}};
  EXPECT_EQ(
      custom.text(),
      R"(Custom(CustomOcrConfig { api_url: "https://ocr.example/v1", api_key: "<redacted>", timeout_ms: 5000 }))");
  EXPECT_EQ(custom.text().find("sk-secret"), std::string::npos) << "the key never reaches the database";
  auto j = nlohmann::ordered_json(custom);
  EXPECT_EQ(j.dump(), R"({"Custom":{"api_url":"https://ocr.example/v1","api_key":"sk-secret","timeout_ms":5000}})");
  EXPECT_EQ(ocr_engine_from_json(j), custom);
  EXPECT_EQ(ocr_engine_from_json(nlohmann::ordered_json("Tesseract"))->kind, OcrEngine::Kind::Tesseract);
  EXPECT_FALSE(ocr_engine_from_json(nlohmann::ordered_json("Vision")));
  EXPECT_FALSE(ocr_engine_from_json(nlohmann::ordered_json::parse(R"({"Custom":{"api_url":"x"}})")));
}

}  // namespace
}  // namespace vistrel::db
