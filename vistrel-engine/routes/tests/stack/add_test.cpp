// POST /add over HTTP with the real ffmpeg: client frames and transcriptions.
#include <fstream>
#include <regex>

#include <fmt/format.h>
#include <sys/stat.h>

#include "vistrel/core/process.hpp"
#include "vistrel/sck_capture/png.hpp"

#include "../route_harness.hpp"

using namespace vistrel;
using namespace vistrel::engine;
using routes::test::ServerHarness;
using routes::test::utc_form;
namespace fs = std::filesystem;

namespace {

void write_png(const fs::path& p, std::uint8_t shade, std::uint32_t w = 64, std::uint32_t h = 48) {
  sck_capture::RgbaFrame f;
  f.width = w;
  f.height = h;
  f.data.assign(std::size_t{w} * h * 4, shade);
  for (std::size_t i = 3; i < f.data.size(); i += 4) f.data[i] = 255;
  auto written = sck_capture::write_png_rgba(p.string(), f);
  ASSERT_TRUE(written) << written.error();
}

std::string probe(const std::string& path, const std::string& entries) {
  auto out = core::run(core::Command("ffprobe").args(
      {"-v", "error", "-count_frames", "-select_streams", "v:0", "-show_entries", entries, "-of", "csv=p=0", path}));
  if (!out || !out->status.success()) return "probe failed";
  std::string s = out->stdout_data;
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
  return s;
}

std::string frame_json(const fs::path& p, const std::string& extra = {}) {
  return R"({"file_path":")" + p.string() + "\"" + extra + "}";
}

std::vector<fs::path> files_in(const fs::path& dir) {
  std::vector<fs::path> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec)) out.push_back(e.path());
  return out;
}

}  // namespace

TEST(ContentRoutes, FramesBecomeOneHevcChunkWithTheirRows) {
  ServerHarness h;
  const fs::path img = h.data_dir() / "img";
  fs::create_directories(img);
  for (int i = 0; i < 3; ++i) write_png(img / fmt::format("{}.png", i), static_cast<std::uint8_t>(40 + 80 * i));
  std::string body =
      R"({"device_name":"lap/top","content":{"content_type":"frames","data":[)" +
      frame_json(img / "0.png", R"(,"timestamp":"2024-05-01T10:00:00Z","app_name":"Code","window_name":"w",)"
                                R"("ocr_results":[{"text":"alpha","text_json":"[1]","ocr_engine":"AppleNative",)"
                                R"("focused":true},{"text":"beta","ocr_engine":"x","focused":false}],)"
                                R"("tags":["work","urgent","work"])") +
      "," + frame_json(img / "1.png") + "," + frame_json(img / "2.png") + "]}}";
  auto r = h.post(utc_form("/add"), body);
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.body, R"({"success":true,"message":"Frames added successfully"})");

  auto& raw = h.fx().raw();
  ASSERT_EQ(db::test::scalar<std::int64_t>(raw, "SELECT COUNT(*) FROM video_chunks"), 1);
  auto chunk = db::test::scalar<std::string>(raw, "SELECT file_path FROM video_chunks");
  EXPECT_EQ(db::test::scalar<double>(raw, "SELECT fps FROM video_chunks"), 0.5);
  EXPECT_EQ(db::test::scalar<std::string>(raw, "SELECT device_name FROM video_chunks"), "lap/top");
  // The "/" of the device stays out of the path: the file sits directly in "data".
  EXPECT_EQ(fs::path(chunk).parent_path(), h.data_dir() / "data");
  EXPECT_TRUE(std::regex_match(fs::path(chunk).filename().string(),
                               std::regex(R"(lap_top_\d{4}-\d\d-\d\d_\d\d-\d\d-\d\d_[0-9a-f]{8}\.mp4)")))
      << chunk;
  EXPECT_EQ(probe(chunk, "stream=codec_name,codec_tag_string,nb_read_frames"), "hevc,hvc1,3");
  // Only the chunk stays in the folder (no spool left behind).
  EXPECT_EQ(files_in(h.data_dir() / "data").size(), 1u);

  EXPECT_EQ(db::test::scalar<std::string>(
                raw,
                "SELECT group_concat(offset_index || ':' || (name = (SELECT file_path FROM video_chunks)) || ':' "
                "|| device_name || ':' || focused, ',') FROM (SELECT * FROM frames ORDER BY id)"),
            "0:1:lap/top:0,1:1:lap/top:0,2:1:lap/top:0");
  EXPECT_EQ(db::test::scalar<std::int64_t>(
                raw, "SELECT COUNT(*) FROM frames WHERE video_chunk_id = (SELECT id FROM video_chunks)"),
            3);
  EXPECT_EQ(db::test::scalar<std::string>(raw,
                                          "SELECT timestamp || '|' || app_name || '|' || window_name || '|' || "
                                          "full_text FROM frames ORDER BY id LIMIT 1"),
            "2024-05-01T10:00:00+00:00|Code|w|alpha");
  EXPECT_EQ(db::test::scalar<std::int64_t>(raw, "SELECT COUNT(*) FROM frames WHERE app_name IS NULL"), 2);
  EXPECT_EQ(
      db::test::scalar<std::string>(raw,
                                    "SELECT group_concat(text || '/' || text_json || '/' || ocr_engine, ',') FROM "
                                    "(SELECT * FROM ocr_text ORDER BY rowid)"),
      "alpha/[1]/Tesseract,beta//Tesseract");
  EXPECT_EQ(db::test::scalar<std::string>(
                raw,
                "SELECT group_concat(t.name, ',') FROM (SELECT t.name FROM vision_tags vt JOIN tags t ON "
                "t.id = vt.tag_id ORDER BY t.name) t"),
            "urgent,work");
}

TEST(ContentRoutes, FailedEncodingLeavesNoChunk) {
  ServerHarness h;
  const fs::path img = h.data_dir() / "img";
  fs::create_directories(img);
  write_png(img / "0.png", 10);
  write_png(img / "2.png", 200);
  fs::path fifo = img / "pipe";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  std::ofstream(img / "not-an-image.png") << "plain text";
  struct Case {
    std::string name;
    fs::path second;
  };
  for (const Case& c :
       {Case{"missing", img / "1.png"}, Case{"fifo", fifo}, Case{"undecodable", img / "not-an-image.png"}}) {
    SCOPED_TRACE(c.name);
    std::string body = R"({"device_name":"m","content":{"content_type":"frames","data":[)" + frame_json(img / "0.png") +
                       "," + frame_json(c.second) + "," + frame_json(img / "2.png") + "]}}";
    auto r = h.post("/add", body);
    EXPECT_EQ(r.status, 500) << r.body;
    EXPECT_TRUE(r.body.starts_with(R"({"error":"Failed to write frames to video: )")) << r.body;
    auto& raw = h.fx().raw();
    EXPECT_EQ(db::test::scalar<std::int64_t>(raw, "SELECT COUNT(*) FROM video_chunks"), 0);
    EXPECT_EQ(db::test::scalar<std::int64_t>(raw, "SELECT COUNT(*) FROM frames"), 0);
    EXPECT_TRUE(files_in(h.data_dir() / "data").empty());
  }
  // A 1x1 image scales to width 0, which the encoder refuses: a broken chunk is no success.
  write_png(img / "dot.png", 90, 1, 1);
  auto r = h.post("/add", R"({"device_name":"m","content":{"content_type":"frames","data":[)" +
                              frame_json(img / "dot.png") + "]}}");
  EXPECT_EQ(r.status, 500) << r.body;
  EXPECT_TRUE(r.body.starts_with(R"({"error":"Failed to write frames to video: ffmpeg exited with )")) << r.body;
  EXPECT_EQ(db::test::scalar<std::int64_t>(h.fx().raw(), "SELECT COUNT(*) FROM video_chunks"), 0);
  EXPECT_EQ(db::test::scalar<std::int64_t>(h.fx().raw(), "SELECT COUNT(*) FROM frames"), 0);
  EXPECT_TRUE(files_in(h.data_dir() / "data").empty());
}

TEST(ContentRoutes, PiiPassCoversEveryStoredText) {
  ServerHarness h([](server::ApiServer& s) { s.pii_removal_enabled = true; });
  const fs::path img = h.data_dir() / "img";
  fs::create_directories(img);
  write_png(img / "0.png", 70);
  auto word = [](std::string text, int n) {
    return nlohmann::json{{"text", std::move(text)},
                          {"conf", "91.5"},
                          {"left", "0.1"},
                          {"top", "0.2"},
                          {"width", "0.3"},
                          {"height", "0.05"},
                          {"word_num", std::to_string(n)}};
  };
  // The value after "password:" is a word of its own: only the words' context finds it.
  const nlohmann::json words = {word("login", 1), word("password:", 2), word("hunter2xyz", 3),
                                word("DB_PASSWORD=hunter2xyz", 4)};
  nlohmann::json frame = {
      {"file_path", (img / "0.png").string()},
      {"app_name", "Term DB_PASSWORD=hunter2xyz"},
      {"window_name", "login password: hunter2xyz"},
      {"ocr_results",
       {{{"text", "X DB_PASSWORD=hunter2xyz Y"}, {"text_json", words.dump()}, {"ocr_engine", "t"}, {"focused", true}},
        {{"text", "no words"},
         {"text_json", "{not a list DB_PASSWORD=hunter2xyz"},
         {"ocr_engine", "t"},
         {"focused", true}},
        {{"text", "absent"}, {"ocr_engine", "t"}, {"focused", true}}}}};
  nlohmann::json body = {{"device_name", "m"}, {"content", {{"content_type", "frames"}, {"data", {frame}}}}};
  auto r = h.post("/add", body.dump());
  ASSERT_EQ(r.status, 200) << r.body;
  r = h.post("/add", R"({"device_name":"m","content":{"content_type":"transcription","data":)"
                     R"({"transcription":"Db_password=hunter2xyz","transcription_engine":"e"}}})");
  ASSERT_EQ(r.status, 200) << r.body;
  auto& raw = h.fx().raw();
  EXPECT_EQ(
      db::test::scalar<std::string>(raw, "SELECT text || '|' || text_length FROM ocr_text ORDER BY rowid LIMIT 1"),
      "X [ENV_SECRET] Y|16");
  EXPECT_EQ(db::test::scalar<std::string>(raw, "SELECT full_text FROM frames"), "X [ENV_SECRET] Y");
  EXPECT_EQ(db::test::scalar<std::string>(raw, "SELECT transcription FROM audio_transcriptions"),
            "Db_password=[PASSWORD]");
  EXPECT_EQ(db::test::scalar<std::string>(raw, "SELECT app_name || '|' || window_name FROM frames"),
            "Term [ENV_SECRET]|login password: [PASSWORD]");
  // The word list still reads, word by word, with only the texts changed.
  auto stored = nlohmann::json::parse(
      db::test::scalar<std::string>(raw, "SELECT text_json FROM ocr_text ORDER BY rowid LIMIT 1"));
  std::vector<std::string> texts;
  for (const auto& w : stored) texts.push_back(w["text"]);
  EXPECT_EQ(texts, (std::vector<std::string>{"login", "password:", "[PASSWORD]", "[ENV_SECRET]"}));
  EXPECT_EQ(stored[2]["conf"], "91.5");
  EXPECT_EQ(stored[3]["word_num"], "4");
  // A list that does not read is not stored as it came; an absent one stays empty.
  EXPECT_EQ(db::test::scalar<std::string>(raw,
                                          "SELECT group_concat(text_json, '|') FROM "
                                          "(SELECT text_json FROM ocr_text ORDER BY rowid LIMIT 2 OFFSET 1)"),
            "[]|");
  const std::string leaked =
      "SELECT (SELECT COUNT(*) FROM frames WHERE app_name || window_name || full_text || name LIKE '%hunter2%') + "
      "(SELECT COUNT(*) FROM ocr_text WHERE text || text_json LIKE '%hunter2%') + "
      "(SELECT COUNT(*) FROM audio_transcriptions WHERE transcription LIKE '%hunter2%')";
  EXPECT_EQ(db::test::scalar<std::int64_t>(raw, leaked), 0);
}

TEST(ContentRoutes, WordListsAreRedactedInTheirContext) {
  ServerHarness h([](server::ApiServer& s) { s.pii_removal_enabled = true; });
  const fs::path img = h.data_dir() / "img";
  fs::create_directories(img);
  write_png(img / "0.png", 70);
  struct Case {
    const char* name;
    std::vector<std::string> words;
    std::vector<std::string> stored;
  };
  const std::vector<Case> cases = {
      {"a card number in groups",
       {"card", "4111", "1111", "1111", "1111", "ok"},
       {"card", "[CREDIT_CARD]", "[CREDIT_CARD]", "[CREDIT_CARD]", "[CREDIT_CARD]", "ok"}},
      {"nothing sensitive", {"plain", "words"}, {"plain", "words"}},
      {"empty words in between", {"", "password:", "", "x"}, {"", "password:", "", "[PASSWORD]"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    nlohmann::json words = nlohmann::json::array();
    for (const auto& w : c.words) words.push_back({{"text", w}});
    nlohmann::json frame = {
        {"file_path", (img / "0.png").string()},
        {"ocr_results", {{{"text", "t"}, {"text_json", words.dump()}, {"ocr_engine", "t"}, {"focused", true}}}}};
    nlohmann::json body = {{"device_name", "m"}, {"content", {{"content_type", "frames"}, {"data", {frame}}}}};
    auto r = h.post("/add", body.dump());
    ASSERT_EQ(r.status, 200) << r.body;
    auto stored = nlohmann::json::parse(
        db::test::scalar<std::string>(h.fx().raw(), "SELECT text_json FROM ocr_text ORDER BY rowid DESC LIMIT 1"));
    std::vector<std::string> texts;
    for (const auto& w : stored) texts.push_back(w["text"]);
    EXPECT_EQ(texts, c.stored);
  }
}

TEST(ContentRoutes, RequestsThatWriteNothing) {
  ServerHarness h;
  struct Case {
    std::string content;
    long status;
    std::string reply;
  };
  const std::vector<Case> cases = {
      {R"({"content_type":"Frames","data":[]})", 400, R"({"error":"Unsupported content type"})"},
      {R"({"content_type":"frames","data":[]})", 200, R"({"success":true,"message":""})"},
      {R"({"content_type":"frames","data":{"transcription":"hi","transcription_engine":"e"}})", 200,
       R"({"success":true,"message":""})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.content);
    auto r = h.post(utc_form("/add"), R"({"device_name":"m","content":)" + c.content + "}");
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, c.reply);
  }
  EXPECT_EQ(db::test::scalar<std::int64_t>(h.fx().raw(), "SELECT COUNT(*) FROM video_chunks"), 0);
  EXPECT_EQ(db::test::scalar<std::int64_t>(h.fx().raw(), "SELECT COUNT(*) FROM audio_chunks"), 0);
}

TEST(ContentRoutes, TranscriptionsMarkTheirChunks) {
  ServerHarness h;
  auto post = [&h](const std::string& text) {
    return h.post(utc_form("/add"), R"({"device_name":"mic","content":{"content_type":"transcription","data":)"
                                    R"({"transcription":")" +
                                        text + R"(","transcription_engine":"whisper"}}})");
  };
  const std::string ok = R"({"success":true,"message":"Transcription added successfully"})";
  auto r = post("  hello there, general  ");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.body, ok);
  // A near-identical text within 45 s: the new chunk is marked, no second row.
  EXPECT_EQ(post("hello there, general").body, ok);
  EXPECT_EQ(post("   ").body, ok);
  auto& raw = h.fx().raw();
  EXPECT_EQ(db::test::scalar<std::string>(raw,
                                          "SELECT group_concat(file_path || ':' || transcription_status, ',') FROM "
                                          "(SELECT * FROM audio_chunks ORDER BY id)"),
            ":transcribed,:transcribed,:silent");
  EXPECT_EQ(db::test::scalar<std::string>(
                raw,
                "SELECT group_concat(transcription || '|' || transcription_engine || '|' || device || '|' || "
                "is_input_device || '|' || offset_index, ',') FROM audio_transcriptions"),
            "hello there, general|whisper|mic|1|-1");
}
