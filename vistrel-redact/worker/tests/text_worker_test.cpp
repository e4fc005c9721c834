#include "vistrel/redact/text_worker.hpp"

#include <atomic>
#include <fstream>
#include <future>
#include <iterator>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "vistrel/db/testing/test_util.hpp"
#include "vistrel/redact/pipeline.hpp"

#include "fake_redactor.hpp"

namespace vistrel::redact {
namespace {

using db::test::exec;
using db::test::scalar;

const std::string kKey = "AIzaSyA1b2C3d4E5f6G7h8I9j0K1l2M3n4O5p6Q";
const std::string kCard = "4111111111111111";
const std::string kSecret = "key " + kKey + " card " + kCard;

struct Fixture {
  db::test::TempDir dir{"redact-worker"};
  db::test::TestRuntime rt;
  std::shared_ptr<db::DatabaseManager> database = db::test::open_db(rt, dir.file("db.sqlite"));
  db::Connection raw = db::test::open_raw(dir.file("db.sqlite"), false);

  TextWorkerConfig config(std::shared_ptr<PiiRedactor> redactor) {
    TextWorkerConfig c;
    c.db = database;
    c.redactor = std::move(redactor);
    return c;
  }
  static std::shared_ptr<PiiRedactor> pattern_pipeline() {
    return redaction_pipeline_new(nullptr, pipeline_config_from_labels({"credit_card"}));
  }
  std::uint32_t pass(const TextWorkerConfig& c, RedactionTable t) {
    auto r = rt.run(reconcile_table(c, t));
    if (!r) ADD_FAILURE() << r.error();
    return r.value_or(0);
  }
  void drain(const TextWorkerConfig& c) {
    for (int i = 0; i < 10; ++i) {
      std::uint32_t n = 0;
      for (auto t : c.tables) n += pass(c, t);
      if (n == 0) return;
    }
    ADD_FAILURE() << "not drained";
  }
  // Seeds one raw copy of the secret in every text the worker is meant to rewrite.
  void seed_everywhere() {
    const auto s = kSecret;
    const auto words = "[{\"text\":\"key\",\"left\":\"1\"},{\"text\":\"" + kKey +
                       "\",\"left\":\"2\"},{\"text\":\"card\",\"left\":\"3\"},{\"text\":\"" + kCard +
                       "\",\"left\":\"4\"}]";
    const auto tree = "[{\"role\":\"AXTextField\",\"text\":\"" + s + "\",\"value\":\"" + s +
                      "\",\"lines\":[{\"text\":\"" + s + "\"}],\"depth\":0}]";
    exec(raw, "INSERT INTO video_chunks (id, file_path, device_name) VALUES (1, '/v/1.mp4', 'monitor_1')");
    auto put = [&](std::string_view sql, std::vector<std::string> texts) {
      auto st = raw.prepare(sql);
      ASSERT_TRUE(st.has_value()) << st.error().to_string();
      int i = 0;
      for (auto& t : texts) st->bind_text(++i, t);
      auto r = st->execute();
      ASSERT_TRUE(r.has_value()) << r.error().to_string() << " in " << sql;
    };
    put("INSERT INTO frames (id, video_chunk_id, offset_index, timestamp, name, app_name, window_name, browser_url, "
        "accessibility_text, accessibility_tree_json, full_text) VALUES (1, 1, 0, '2024-05-01T10:00:00Z', '/f/1.jpg', "
        "'Terminal', ?1, ?1, ?1, ?2, ?1)",
        {s, tree});
    put("INSERT INTO ocr_text (frame_id, text, text_json, app_name, ocr_engine, window_name) VALUES "
        "(1, ?1, ?2, 'Terminal', 'Tesseract', ?1), (1, 'second row: ' || ?1, ?2, 'Terminal', 'Tesseract', 'w2')",
        {s, words});
    put("INSERT INTO elements (frame_id, source, role, text) VALUES (1, 'ocr', 'line', ?1), (1, 'accessibility', "
        "'AXTextField', ?1)",
        {s});
    put("INSERT INTO audio_chunks (id, file_path, timestamp) VALUES (1, '/a/1.mp4', '2024-05-01T10:00:00Z')", {});
    put("INSERT INTO audio_transcriptions (audio_chunk_id, offset_index, timestamp, transcription, device, "
        "is_input_device) VALUES (1, 0, '2024-05-01T10:00:00Z', ?1, 'mic', 1)",
        {s});
    for (std::string type : {"text", "key", "clipboard", "click"})
      put("INSERT INTO ui_events (timestamp, event_type, relative_ms, text_content, window_title, element_name, "
          "element_value, element_description) VALUES ('2024-05-01T10:00:00Z', ?2, 0, ?1, ?1, ?1, ?1, ?1)",
          {s, type});
    put("INSERT INTO meetings (id, meeting_start, meeting_end, meeting_app, note) VALUES (1, '2024-05-01T10:00:00Z', "
        "'2024-05-01T11:00:00Z', 'Zoom', ?1)",
        {s});
    put("INSERT INTO meeting_transcript_segments (meeting_id, provider, item_id, transcript, captured_at) VALUES "
        "(1, 'live', 'i1', ?1, '2024-05-01T10:00:00Z')",
        {s});
  }
  std::int64_t count(std::string_view sql) { return scalar<std::int64_t>(raw, sql); }
  // A redactor that, before its first answer, runs `sql` on a connection of its own (someone
  // else writing between the worker's read and its write), then answers "redacted " + text.
  std::shared_ptr<test::FakeRedactor> meddler(std::string sql) const {
    return std::make_shared<test::FakeRedactor>(
        "m", 1,
        [path = dir.file("db.sqlite"), sql = std::move(sql),
         done = false](const std::string& t) mutable -> std::expected<RedactionOutput, RedactError> {
          if (!done) {
            auto other = db::test::open_raw(path, false);
            exec(other, sql);
            done = true;
          }
          return RedactionOutput{t, "redacted " + t, {}};
        });
  }
};

// Every rewritten column, as "table.column", whose value still holds `needle`.
std::vector<std::string> columns_holding(db::Connection& raw, const std::string& needle) {
  std::vector<std::string> hits;
  for (const auto& c : redacted_text_columns()) {
    auto st = raw.prepare(fmt::format("SELECT count(*) FROM {} WHERE instr({}, ?1) > 0", c.table, c.column));
    st->bind_text(1, needle);
    EXPECT_TRUE(*st->step());
    if (*st->get<std::int64_t>(0) > 0) hits.push_back(fmt::format("{}.{}", c.table, c.column));
  }
  return hits;
}

TEST(TextWorker, EveryStoredCopyIsRedactedAndIndexesFollow) {
  Fixture f;
  f.seed_everywhere();
  auto c = f.config(Fixture::pattern_pipeline());
  f.drain(c);
  for (const auto& needle : {kKey, kCard}) {
    EXPECT_EQ(columns_holding(f.raw, needle), std::vector<std::string>{}) << needle;
    for (std::string_view fts : {"frames_fts", "elements_fts", "ui_events_fts", "audio_transcriptions_fts"}) {
      auto st = f.raw.prepare(fmt::format("SELECT count(*) FROM {0} WHERE {0} MATCH ?1", fts));
      st->bind_text(1, "\"" + needle + "\"");
      ASSERT_TRUE(*st->step());
      EXPECT_EQ(*st->get<std::int64_t>(0), 0) << fts << " still finds " << needle;
    }
  }
  for (std::string_view fts : {"frames_fts", "elements_fts", "ui_events_fts", "audio_transcriptions_fts"})
    exec(f.raw, fmt::format("INSERT INTO {0}({0}) VALUES('integrity-check')", fts));
  // Both OCR rows of the frame got their own text; the word list reads back, word by word.
  EXPECT_EQ(f.count("SELECT count(*) FROM ocr_text WHERE text = 'key [SECRET] card [ID]'"), 1);
  EXPECT_EQ(f.count("SELECT count(*) FROM ocr_text WHERE text = 'second row: key [SECRET] card [ID]'"), 1);
  EXPECT_EQ(f.count("SELECT count(*) FROM ocr_text WHERE json_extract(text_json, '$[1].text') = '[SECRET]' AND "
                    "json_extract(text_json, '$[1].left') = '2' AND json_extract(text_json, '$[3].text') = '[ID]'"),
            2);
  EXPECT_EQ(f.count("SELECT count(*) FROM frames WHERE json_extract(accessibility_tree_json, '$[0].role') = "
                    "'AXTextField' AND json_extract(accessibility_tree_json, '$[0].lines[0].text') = "
                    "'key [SECRET] card [ID]'"),
            1);
  // Every unit stamped what it wrote; a click's texts are rewritten too.
  EXPECT_EQ(f.count("SELECT count(*) FROM ocr_text WHERE redacted_at > 0"), 2);
  EXPECT_EQ(f.count("SELECT count(*) FROM ui_events WHERE redacted_at > 0"), 4);
  EXPECT_EQ(f.count("SELECT count(*) FROM meetings WHERE note_redacted_at > 0"), 1);
  EXPECT_EQ(f.count("SELECT count(*) FROM meeting_transcript_segments WHERE redacted_at > 0"), 1);
}

TEST(TextWorker, SchemaWalkFindsNoUnsortedTextColumn) {
  Fixture f;
  std::set<std::pair<std::string, std::string>> known;
  for (const auto& c : redacted_text_columns()) known.insert({std::string(c.table), std::string(c.column)});
  for (const auto& c : identifier_text_columns()) {
    const bool fresh = known.insert({std::string(c.table), std::string(c.column)}).second;
    EXPECT_TRUE(fresh) << c.table << "." << c.column << " is listed twice";
  }
  auto st = f.raw.prepare(
      "SELECT m.name, p.name FROM sqlite_master m, pragma_table_info(m.name) p WHERE m.type = 'table' AND "
      "m.sql NOT LIKE 'CREATE VIRTUAL%' AND m.name NOT LIKE 'sqlite_%' AND m.name NOT LIKE '\\_%' ESCAPE '\\' AND "
      "m.name NOT LIKE '%_fts_%' AND (upper(p.type) LIKE '%TEXT%' OR upper(p.type) LIKE '%CHAR%' OR "
      "upper(p.type) LIKE '%CLOB%' OR upper(p.type) = 'JSON' OR p.type = '')");
  std::vector<std::string> unsorted;
  while (*st->step()) {
    auto t = *st->get<std::string>(0);
    auto col = *st->get<std::string>(1);
    if (!known.contains({t, col})) unsorted.push_back(t + "." + col);
  }
  EXPECT_EQ(unsorted, std::vector<std::string>{}) << "add each to the rewritten or the identifier columns";
}

TEST(TextWorker, BatchesAndSelection) {
  Fixture f;
  exec(f.raw,
       "INSERT INTO audio_chunks (id, file_path, timestamp) VALUES (1, '/a/1.mp4', '2024-05-01T10:00:00Z');"
       "WITH RECURSIVE n(value) AS (SELECT 1 UNION ALL SELECT value + 1 FROM n WHERE value < 40) "
       "INSERT INTO audio_transcriptions (audio_chunk_id, offset_index, timestamp, transcription, device) "
       "SELECT 1, value, '2024-05-01T10:00:00Z', 'text ' || value, 'mic' FROM n;"
       "INSERT INTO audio_transcriptions (audio_chunk_id, offset_index, timestamp, transcription, device) VALUES "
       "(1, 41, '2024-05-01T10:00:00Z', '', 'mic');"
       "INSERT INTO video_chunks (id, file_path, device_name) VALUES (1, '/v/1.mp4', 'monitor_1');"
       "INSERT INTO frames (id, video_chunk_id, offset_index, timestamp, name, app_name) VALUES "
       "(1, 1, 0, '2024-05-01T10:00:00Z', '/f/1.jpg', 'Terminal');"
       "INSERT INTO ui_events (timestamp, event_type, relative_ms, x, y) VALUES ('2024-05-01T10:00:00Z', 'click', 0, "
       "1, 2);");
  auto c = f.config(Fixture::pattern_pipeline());
  EXPECT_EQ(f.pass(c, RedactionTable::AudioTranscription), 32u);
  EXPECT_EQ(f.count("SELECT min(offset_index) FROM audio_transcriptions WHERE redacted_at IS NOT NULL"), 9);
  EXPECT_EQ(f.pass(c, RedactionTable::AudioTranscription), 8u);
  EXPECT_EQ(f.pass(c, RedactionTable::AudioTranscription), 0u);
  EXPECT_EQ(f.count("SELECT count(*) FROM audio_transcriptions WHERE redacted_at IS NULL"), 1);  // ''
  // Nothing to redact, nothing stamped: a frame without texts, a click without any.
  EXPECT_EQ(f.pass(c, RedactionTable::Accessibility), 0u);
  EXPECT_EQ(f.pass(c, RedactionTable::UiEvents), 0u);
  EXPECT_EQ(f.count("SELECT count(*) FROM frames WHERE accessibility_redacted_at IS NULL"), 1);
}

// Two transcriptions of one chunk whose keys redact to the same text (the schema keeps one row
// per chunk and text); a test adds its own rows after them.
constexpr std::string_view kTwoKeysOfOneChunk =
    "INSERT INTO audio_chunks (id, file_path, timestamp) VALUES (1, '/a/1.mp4', '2024-05-01T10:00:00Z');"
    "INSERT INTO audio_transcriptions (id, audio_chunk_id, offset_index, timestamp, transcription, device) VALUES "
    "(1, 1, 0, '2024-05-01T10:00:00Z', 'key AIzaSyA1b2C3d4E5f6G7h8I9j0K1l2M3n4O5p6Q', 'mic'),"
    "(2, 1, 1, '2024-05-01T10:00:00Z', 'key AIzaSyZ9y8X7w6V5u4T3s2R1q0P9o8N7m6L5k4J', 'mic')";

TEST(TextWorker, TranscriptionsThatRedactAlikeKeepOneRow) {
  Fixture f;
  exec(f.raw, std::string(kTwoKeysOfOneChunk) + ", (3, 1, 2, '2024-05-01T10:00:00Z', 'something else', 'mic')");
  auto c = f.config(Fixture::pattern_pipeline());
  f.drain(c);
  EXPECT_EQ(
      f.count("SELECT count(*) FROM audio_transcriptions WHERE transcription = 'key [SECRET]' AND redacted_at > 0"), 1);
  EXPECT_EQ(f.count("SELECT count(*) FROM audio_transcriptions WHERE redacted_at IS NULL"), 0);
  EXPECT_EQ(f.count("SELECT count(*) FROM audio_transcriptions WHERE instr(transcription, 'AIza') > 0"), 0);
  EXPECT_EQ(f.count("SELECT count(*) FROM audio_transcriptions"), 2);
}

TEST(TextWorker, MismatchedAnswerWritesNothing) {
  Fixture f;
  f.seed_everywhere();
  class Short final : public PiiRedactor {
   public:
    std::string_view name() const override { return "short"; }
    std::uint32_t version() const override { return 1; }
    boost::asio::awaitable<std::expected<std::vector<RedactionOutput>, RedactError>> redact_batch(
        std::vector<std::string> texts) override {
      texts.pop_back();
      std::vector<RedactionOutput> out;
      for (auto& t : texts) out.push_back({t, "x", {}});
      co_return out;
    }
  };
  auto c = f.config(std::make_shared<Short>());
  auto r = f.rt.run(reconcile_table(c, RedactionTable::Ocr));
  ASSERT_FALSE(r.has_value());
  // Two rows of three texts each: the text, the window name and the joined words.
  EXPECT_EQ(r.error(), "redactor returned 5 outputs for 6 inputs");
  EXPECT_EQ(f.count("SELECT count(*) FROM ocr_text WHERE redacted_at IS NOT NULL"), 0);
}

TEST(TextWorker, RowChangedWhileRedactingStaysPending) {
  Fixture f;
  exec(f.raw,
       "INSERT INTO audio_chunks (id, file_path, timestamp) VALUES (1, '/a/1.mp4', '2024-05-01T10:00:00Z');"
       "INSERT INTO audio_transcriptions (id, audio_chunk_id, offset_index, timestamp, transcription, device) VALUES "
       "(1, 1, 0, '2024-05-01T10:00:00Z', 'old one', 'mic'), (2, 1, 1, '2024-05-01T10:00:00Z', 'old two', 'mic');");
  // Between the read and the write someone else rewrites row 2.
  auto c = f.config(f.meddler("UPDATE audio_transcriptions SET transcription = 'new two' WHERE id = 2"));
  EXPECT_EQ(f.pass(c, RedactionTable::AudioTranscription), 1u);
  EXPECT_EQ(f.count("SELECT count(*) FROM audio_transcriptions WHERE id = 1 AND transcription = 'redacted old one' "
                    "AND redacted_at > 0"),
            1);
  EXPECT_EQ(f.count("SELECT count(*) FROM audio_transcriptions WHERE id = 2 AND transcription = 'new two' AND "
                    "redacted_at IS NULL"),
            1);
  EXPECT_EQ(f.pass(c, RedactionTable::AudioTranscription), 1u);
  EXPECT_EQ(f.count("SELECT count(*) FROM audio_transcriptions WHERE transcription = 'redacted new two'"), 1);
}

// Rows of one batch that hold texts in different fields are written by different statements:
// each row gets its own values back, fields it did not hold stay as they were, and a field
// filled in after the read keeps its row pending.
TEST(TextWorker, RowsHoldingDifferentFieldsGetTheirOwnTexts) {
  Fixture f;
  exec(f.raw,
       "INSERT INTO ui_events (id, timestamp, event_type, relative_ms, text_content, window_title, element_name, "
       "element_value, element_description) VALUES "
       "(1, '2024-05-01T10:00:00Z', 'text', 0, 'one', NULL, NULL, NULL, NULL),"
       "(2, '2024-05-01T10:00:00Z', 'text', 0, NULL, 'two', NULL, '', NULL),"
       "(3, '2024-05-01T10:00:00Z', 'text', 0, X'00ff', NULL, 'three', NULL, NULL),"
       "(4, '2024-05-01T10:00:00Z', 'text', 0, 'a4', 'b4', 'c4', 'd4', 'e4'),"
       "(5, '2024-05-01T10:00:00Z', 'text', 0, 'five', NULL, NULL, NULL, NULL);");
  auto c = f.config(f.meddler("UPDATE ui_events SET element_description = 'late' WHERE id = 5"));
  EXPECT_EQ(f.pass(c, RedactionTable::UiEvents), 4u);
  struct Row {
    int id;
    const char* fields;  // the five texts, '|'-joined; NULL as "-"
  };
  for (const auto& r : std::vector<Row>{{1, "redacted one|-|-|-|-"},
                                        {2, "-|redacted two|-||-"},
                                        {3, "blob|-|redacted three|-|-"},
                                        {4, "redacted a4|redacted b4|redacted c4|redacted d4|redacted e4"},
                                        {5, "five|-|-|-|late"}}) {
    auto st = f.raw.prepare(
        "SELECT CASE typeof(text_content) WHEN 'blob' THEN 'blob' ELSE coalesce(text_content, '-') END || '|' || "
        "coalesce(window_title, '-') || '|' || coalesce(element_name, '-') || '|' || coalesce(element_value, '-') || "
        "'|' || coalesce(element_description, '-'), redacted_at IS NOT NULL FROM ui_events WHERE id = ?1");
    ASSERT_TRUE(st.has_value()) << st.error().to_string();
    st->bind_int64(1, r.id);
    ASSERT_TRUE(*st->step());
    EXPECT_EQ(*st->get<std::string>(0), r.fields) << "row " << r.id;
    EXPECT_EQ(*st->get<std::int64_t>(1), r.id == 5 ? 0 : 1) << "row " << r.id;
  }
  exec(f.raw, "INSERT INTO ui_events_fts(ui_events_fts) VALUES('integrity-check')");
  EXPECT_EQ(f.pass(c, RedactionTable::UiEvents), 1u);
  EXPECT_EQ(f.count("SELECT count(*) FROM ui_events WHERE id = 5 AND text_content = 'redacted five' AND "
                    "element_description = 'redacted late' AND redacted_at > 0"),
            1);
}

// A batch written by several statements where a later one breaks a constraint: what the earlier
// ones wrote is undone before the rows are written one by one, so none of them is lost.
TEST(TextWorker, ARowBreakingAConstraintUndoesTheBatchBeforeRowByRow) {
  Fixture f;
  exec(f.raw, std::string(kTwoKeysOfOneChunk) + ", (3, 1, 2, '2024-05-01T10:00:00Z', X'0102', 'mic')");
  auto c = f.config(Fixture::pattern_pipeline());
  // Row 3 (not text: stamped only) goes first and is written, then rows 2 and 1 clash.
  EXPECT_EQ(f.pass(c, RedactionTable::AudioTranscription), 3u);
  EXPECT_EQ(f.count("SELECT count(*) FROM audio_transcriptions WHERE id = 3 AND typeof(transcription) = 'blob' AND "
                    "redacted_at > 0"),
            1);
  EXPECT_EQ(f.count("SELECT count(*) FROM audio_transcriptions WHERE transcription = 'key [SECRET]' AND "
                    "redacted_at > 0"),
            1);
  EXPECT_EQ(f.count("SELECT count(*) FROM audio_transcriptions"), 2);
  EXPECT_EQ(f.pass(c, RedactionTable::AudioTranscription), 0u);
  exec(f.raw, "INSERT INTO audio_transcriptions_fts(audio_transcriptions_fts) VALUES('integrity-check')");
}

TEST(TextWorker, ModelFallbacksAreStampedNegativeAndSweptOnce) {
  Fixture f;
  f.seed_everywhere();
  bool up = false;
  auto model = std::make_shared<test::FakeRedactor>(
      "m", 1, [&up](const std::string& t) -> std::expected<RedactionOutput, RedactError> {
        if (!up) return std::unexpected(RedactError{RedactError::Unavailable{"loading"}, {}});
        return RedactionOutput{t, t, {}};
      });
  auto pipeline = redaction_pipeline_new(model, pipeline_config_from_labels({"credit_card"}));
  auto c = f.config(pipeline);
  f.drain(c);
  EXPECT_EQ(columns_holding(f.raw, kKey), std::vector<std::string>{});  // the patterns still applied
  EXPECT_EQ(f.count("SELECT count(*) FROM audio_transcriptions WHERE redacted_at < 0"), 1);
  EXPECT_EQ(f.count("SELECT count(*) FROM ocr_text WHERE redacted_at < 0"), 2);
  up = true;
  auto swept = f.rt.run(sweep_model_fallbacks(c));
  ASSERT_TRUE(swept.has_value()) << swept.error();
  EXPECT_GE(*swept, 8u);
  EXPECT_EQ(f.count("SELECT count(*) FROM audio_transcriptions WHERE redacted_at IS NULL"), 1);
  f.drain(c);
  EXPECT_EQ(f.count("SELECT count(*) FROM audio_transcriptions WHERE redacted_at > 0"), 1);
  EXPECT_EQ(f.count("SELECT count(*) FROM ocr_text WHERE redacted_at < 0"), 0);
}

TEST(TextWorker, LaterWritesMakeTextsRawAgain) {
  Fixture f;
  f.seed_everywhere();
  auto c = f.config(Fixture::pattern_pipeline());
  f.drain(c);
  exec(f.raw, "UPDATE meetings SET note = 'new ' || note WHERE id = 1");
  EXPECT_EQ(f.count("SELECT count(*) FROM meetings WHERE note_redacted_at IS NULL"), 1);
  exec(f.raw, "UPDATE meetings SET title = 'renamed' WHERE id = 1");
  // Any other rewrite of a redacted text (an overlap repair of a transcript, an edit) too.
  struct Case {
    const char* rewrite;
    const char* pending;
  };
  for (const auto& c : std::vector<Case>{
           {"UPDATE audio_transcriptions SET transcription = transcription || ' more'",
            "SELECT count(*) FROM audio_transcriptions WHERE redacted_at IS NULL"},
           {"UPDATE meeting_transcript_segments SET transcript = 'raw'",
            "SELECT count(*) FROM meeting_transcript_segments WHERE redacted_at IS NULL"},
           {"UPDATE ui_events SET element_value = 'raw' WHERE event_type = 'key'",
            "SELECT count(*) FROM ui_events WHERE redacted_at IS NULL"},
           {"UPDATE ocr_text SET text = 'raw' WHERE window_name = 'w2'",
            "SELECT count(*) FROM ocr_text WHERE redacted_at IS NULL"},
       }) {
    exec(f.raw, c.rewrite);
    EXPECT_EQ(f.count(c.pending), 1) << c.rewrite;
  }
  EXPECT_EQ(f.count("SELECT count(*) FROM meetings WHERE note_redacted_at IS NULL"), 1);
  exec(f.raw, "UPDATE ui_events SET frame_id = 1 WHERE event_type = 'text'");  // not a text: still done
  EXPECT_EQ(f.count("SELECT count(*) FROM ui_events WHERE redacted_at IS NULL"), 1);
  for (std::string_view fts : {"frames_fts", "ui_events_fts", "audio_transcriptions_fts"})
    exec(f.raw, fmt::format("INSERT INTO {0}({0}) VALUES('integrity-check')", fts));
  exec(f.raw,
       "INSERT INTO ocr_text (frame_id, text, text_json, app_name, ocr_engine) VALUES (1, 'late', '[]', 'T', 'T')");
  EXPECT_EQ(f.count("SELECT count(*) FROM frames WHERE id = 1 AND accessibility_redacted_at IS NULL"), 1);
}

std::string file_bytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

TEST(TextWorker, NoRawCopyStaysInTheFilesAfterADrain) {
  Fixture f;
  f.seed_everywhere();
  exec(f.raw, "PRAGMA wal_checkpoint(TRUNCATE)");  // the raw texts now sit in db.sqlite itself
  auto c = f.config(Fixture::pattern_pipeline());
  f.drain(c);
  std::vector<RedactionTable> touched = all_redaction_tables();
  auto purged = f.rt.run(purge_raw_copies(c, touched));
  ASSERT_TRUE(purged.has_value()) << purged.error();
  const auto db_bytes = file_bytes(f.dir.file("db.sqlite"));
  const auto wal_bytes = file_bytes(f.dir.file("db.sqlite-wal"));
  for (const auto& needle : {kKey, kCard}) {
    EXPECT_EQ(db_bytes.find(needle), std::string::npos) << needle << " in db.sqlite";
    EXPECT_EQ(wal_bytes.find(needle), std::string::npos) << needle << " in the WAL";
  }
}

// The index segments keep tokens lower-cased.
std::string lower(std::string s) {
  for (auto& ch : s) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  return s;
}

// An earlier run redacted the texts but its purge was held back by the hourly limit when it
// stopped: the next run purges at its first idle pass, so the raw tokens do not outlive it.
TEST(TextWorker, APurgeHeldBackByAnEarlierRunIsDoneAfterTheRestart) {
  Fixture f;
  f.seed_everywhere();
  exec(f.raw, "PRAGMA wal_checkpoint(TRUNCATE)");
  auto c = f.config(Fixture::pattern_pipeline());
  f.drain(c);  // the earlier run: redacted, not purged
  auto on_disk = [&] { return lower(file_bytes(f.dir.file("db.sqlite")) + file_bytes(f.dir.file("db.sqlite-wal"))); };
  ASSERT_NE(on_disk().find(lower(kKey)), std::string::npos) << "the index segments should still hold the token";
  EXPECT_EQ(f.rt.run(redacted_within(c, std::chrono::hours(1))).size(), 4u);  // frames, elements, events, audio
  EXPECT_TRUE(f.rt.run(redacted_within(c, std::chrono::seconds(-7200))).empty()) << "a window ending an hour ago";

  c.control = std::make_shared<WorkerControl>();
  c.idle_interval = std::chrono::hours(1);
  auto task = runtime::spawn(f.rt.rt().handle(), "worker", text_redaction_worker(c));
  bool purged = false;
  for (int i = 0; i < 200 && !purged; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
    const auto bytes = on_disk();
    purged = bytes.find(lower(kKey)) == std::string::npos && bytes.find(kCard) == std::string::npos;
  }
  EXPECT_TRUE(purged) << "the restarted worker left the raw tokens on disk";
  EXPECT_TRUE(f.rt.run(stop_worker(c.control, "text redaction worker", std::chrono::seconds(5))));
}

TEST(TextWorker, StopsAndPausesBetweenBatches) {
  Fixture f;
  f.seed_everywhere();
  auto c = f.config(Fixture::pattern_pipeline());
  c.control = std::make_shared<WorkerControl>();
  c.idle_interval = std::chrono::hours(1);
  auto control = c.control;
  f.rt.run(control->pause());  // a vault lock before the worker starts: nothing is touched
  auto task = runtime::spawn(f.rt.rt().handle(), "worker", text_redaction_worker(c));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(f.count("SELECT count(*) FROM audio_transcriptions WHERE redacted_at IS NOT NULL"), 0);
  control->resume();
  for (int i = 0; i < 100 && f.count("SELECT count(*) FROM meetings WHERE note_redacted_at IS NULL") > 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(f.count("SELECT count(*) FROM meetings WHERE note_redacted_at IS NULL"), 0);
  // Asleep for an hour: the stop wakes it and it ends at once.
  EXPECT_TRUE(f.rt.run(stop_worker(control, "text redaction worker", std::chrono::seconds(5))));
  EXPECT_TRUE(control->finished());
}

// A redactor that fails the texts starting with a marker, with the given error text.
class Failing final : public PiiRedactor {
 public:
  Failing(std::string marker, std::string error) : marker_(std::move(marker)), error_(std::move(error)) {}
  std::string_view name() const override { return "failing"; }
  std::uint32_t version() const override { return 1; }
  boost::asio::awaitable<std::expected<std::vector<RedactionOutput>, RedactError>> redact_batch(
      std::vector<std::string> texts) override {
    ++calls;
    std::vector<RedactionOutput> out;
    for (auto& t : texts) {
      if (t.starts_with(marker_)) co_return std::unexpected(RedactError{RedactError::Database{error_}, {}});
      out.push_back({t, "done", {}});
    }
    co_return out;
  }
  std::atomic<int> calls{0};

 private:
  std::string marker_, error_;
};

template <class Pred>
bool eventually(Pred pred) {
  for (int i = 0; i < 200; ++i) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

TEST(TextWorker, FailuresWaitAndCorruptionBacksOff) {
  struct Case {
    std::string error;
    bool corruption;
  };
  for (const auto& c : std::vector<Case>{{"database disk image is malformed (code: 11)", true},
                                         {"no such column: note (code: 1)", false}}) {
    auto clock = std::make_shared<runtime::VirtualClock>();
    db::test::TempDir dir{"redact-loop"};
    db::test::TestRuntime rt(clock);
    auto database = db::test::open_db(rt, dir.file("db.sqlite"));
    auto raw = db::test::open_raw(dir.file("db.sqlite"), false);
    auto logs = db::test::capture_logs();
    exec(raw,
         "INSERT INTO meetings (id, meeting_start, meeting_end, meeting_app, note) VALUES "
         "(1, '2024-05-01T10:00:00Z', '2024-05-01T11:00:00Z', 'Zoom', 'bad note');"
         "INSERT INTO meeting_transcript_segments (meeting_id, provider, item_id, transcript, captured_at) VALUES "
         "(1, 'live', 'i1', 'fine words', '2024-05-01T10:00:00Z');");
    auto redactor = std::make_shared<Failing>("bad", c.error);
    TextWorkerConfig cfg;
    cfg.db = database;
    cfg.redactor = redactor;
    cfg.tables = {RedactionTable::MeetingNotes, RedactionTable::LiveSegments};
    cfg.control = std::make_shared<WorkerControl>();
    auto task = runtime::spawn(rt.rt().handle(), "worker", text_redaction_worker(cfg));
    auto live_done = [&] {
      return scalar<std::int64_t>(raw, "SELECT count(*) FROM meeting_transcript_segments WHERE redacted_at > 0") == 1;
    };
    ASSERT_TRUE(eventually([&] { return redactor->calls >= 1; }));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_FALSE(live_done()) << "the next table waits";
    if (c.corruption) {
      EXPECT_EQ(logs->count(log::Level::error, "database corruption detected"), 1u) << logs->dump();
      clock->advance(std::chrono::seconds(299));
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      EXPECT_FALSE(live_done()) << "the pass ended at the corruption";
      EXPECT_EQ(redactor->calls, 1);
      clock->advance(std::chrono::seconds(1));  // the back-off ends; then the idle wait
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      clock->advance(std::chrono::seconds(5));
      ASSERT_TRUE(eventually([&] { return redactor->calls >= 2; }));
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      EXPECT_EQ(logs->count(log::Level::error, "database corruption detected"), 1u) << "logged once a run";
      EXPECT_FALSE(live_done());
    } else {
      EXPECT_EQ(logs->count(log::Level::warn, "reconciliation error; will retry"), 1u) << logs->dump();
      clock->advance(std::chrono::seconds(2));
      EXPECT_TRUE(eventually(live_done)) << "after 2 s the next table";
      EXPECT_EQ(scalar<std::int64_t>(raw, "SELECT count(*) FROM meetings WHERE note_redacted_at IS NULL"), 1);
    }
    cfg.control->request_stop();
    EXPECT_TRUE(eventually([&] { return cfg.control->finished(); }));
  }
}

TEST(TextWorker, AStopDuringABatchLetsItFinishWhole) {
  Fixture f;
  f.seed_everywhere();
  std::promise<void> release;
  auto gate = release.get_future().share();
  std::atomic<bool> entered{false};
  auto slow = std::make_shared<test::FakeRedactor>(
      "slow", 1, [&](const std::string& t) -> std::expected<RedactionOutput, RedactError> {
        entered = true;
        gate.wait();
        return RedactionOutput{t, "gone", {}};
      });
  auto c = f.config(slow);
  c.tables = {RedactionTable::Ocr};
  c.control = std::make_shared<WorkerControl>();
  auto task = runtime::spawn(f.rt.rt().handle(), "worker", text_redaction_worker(c));
  ASSERT_TRUE(eventually([&] { return entered.load(); }));
  c.control->request_stop();
  EXPECT_FALSE(f.rt.run(c.control->wait_finished(std::chrono::milliseconds(100))));
  release.set_value();
  EXPECT_TRUE(f.rt.run(c.control->wait_finished(std::chrono::seconds(5))));
  // The batch is written whole: both rows of the frame, each with every text.
  EXPECT_EQ(f.count("SELECT count(*) FROM ocr_text WHERE text = 'gone' AND window_name = 'gone' AND redacted_at > 0"),
            2);
}

TEST(TextWorker, CorruptionTextsAreRecognised) {
  for (std::string_view t : {"database disk image is malformed (code: 11)", "(code: 26) file is not a database"})
    EXPECT_TRUE(is_corruption_error(t)) << t;
  EXPECT_FALSE(is_corruption_error("database is locked (code: 5)"));
}

}  // namespace
}  // namespace vistrel::redact
