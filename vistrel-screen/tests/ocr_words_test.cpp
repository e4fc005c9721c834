#include <gtest/gtest.h>

#include "vistrel/screen/ocr.hpp"
#include "vistrel/screen/scripted_ocr.hpp"
#include "vistrel/testing/log_capture.hpp"
#include "vistrel/testing/matchers.hpp"

using vistrel::testing::IsOk;

using namespace vistrel;
using namespace vistrel::screen;
using nlohmann::json;
using L = core::Language;

namespace {

struct Run {
  OcrResult result;
  std::shared_ptr<ScriptedOcrBackend> backend;
};

Run run(json result, std::vector<L> langs = {}, std::uint32_t w = 8, std::uint32_t h = 8) {
  auto b = std::make_shared<ScriptedOcrBackend>(json{{"results", {std::move(result)}}});
  std::vector<std::uint8_t> pixels(static_cast<std::size_t>(w) * h * 4, 200);
  Run r{recognize_text_with(*b, ImageView{w, h, PixelLayout::Rgba8, pixels.data()}, langs), b};
  return r;
}

json line(const char* text, float conf, json boxes) {
  return {{"candidate", text}, {"confidence", conf}, {"boxes", std::move(boxes)}};
}

}  // namespace

TEST(OcrWords, GoldenWordList) {
  const auto r = run({{"observations", {line("Hello", 0.3f, {{0.1, 0.68, 0.05, 0.02}})}}});
  EXPECT_EQ(
      r.result.words_json,
      "[{\"block_num\":\"0\",\"conf\":\"0.30000001192092896\",\"height\":\"0.02\",\"left\":\"0.1\",\"level\":\"0\","
      "\"line_num\":\"0\",\"page_num\":\"0\",\"par_num\":\"0\",\"text\":\"Hello\",\"top\":\"0.29999999999999993\","
      "\"width\":\"0.05\",\"word_num\":\"1\"}]");
  EXPECT_EQ(format_ocr_number(1.0), "1");
  EXPECT_EQ(format_ocr_number(0.5), "0.5");
  EXPECT_EQ(format_ocr_number(0.0000001), "0.0000001");
  EXPECT_EQ(format_ocr_number(-0.0), "0");
  EXPECT_EQ(write_ocr_word_list({{"say \"hi\"\n", 0, 0, 0, 0, 1, 2}}),
            "[{\"block_num\":\"0\",\"conf\":\"1\",\"height\":\"0\",\"left\":\"0\",\"level\":\"0\",\"line_num\":\"0\","
            "\"page_num\":\"0\",\"par_num\":\"0\",\"text\":\"say \\\"hi\\\"\\n\",\"top\":\"0\",\"width\":\"0\","
            "\"word_num\":\"2\"}]");
}

TEST(OcrWords, EdgeCases) {
  // Two lines: joined by a line break, one record each with word_num 1, confidences summed.
  auto two =
      run({{"observations", {line("Hello", 0.5f, {{0, 0, 0.1, 0.1}}), line("World", 0.5f, {{0, 0.5, 0.1, 0.1}})}}});
  EXPECT_EQ(two.result.text, "Hello\nWorld");
  EXPECT_EQ(two.result.confidence, 1.0);
  auto recs = json_parse_ocr_word_list(two.result.words_json);
  ASSERT_THAT(recs, IsOk());
  ASSERT_EQ(recs->size(), 2u);
  EXPECT_EQ((*recs)[0].at("word_num"), "1");
  EXPECT_EQ((*recs)[1].at("word_num"), "1");
  EXPECT_EQ((*recs)[1].at("top"), "0.4");

  // White space only: text and confidence count, no record.
  auto blank = run({{"observations", {line("   ", 0.25f, json::array())}}});
  EXPECT_EQ(blank.result.text, "   ");
  EXPECT_EQ(blank.result.confidence, 0.25);
  EXPECT_EQ(blank.result.words_json, "[]");

  // No candidate or an empty string: skipped entirely.
  auto skipped = run({{"observations",
                       {{{"candidate", nullptr}, {"confidence", 0.9}},
                        line("", 0.9f, json::array()),
                        line("A", 1.0f, {{0, 0, 1, 1}})}}});
  EXPECT_EQ(skipped.result.text, "A");
  EXPECT_EQ(skipped.result.confidence, 1.0);
  EXPECT_NE(skipped.result.words_json.find("\"conf\":\"1\""), std::string::npos);
}

TEST(OcrWords, MissingBoxesKeepPositions) {
  auto logs = vistrel::testing::LogCapture::install();
  auto r =
      run({{"observations",
            {line("one two three", 0.5f, {{0, 0, 0.1, 0.1}, {{"error", "range out of bounds"}}, {0.5, 0, 0.1, 0.1}}),
             line("four five", 0.5f, {{0, 0, 0.1, 0.1}, nullptr})}}});
  auto recs = json_parse_ocr_word_list(r.result.words_json);
  ASSERT_THAT(recs, IsOk());
  std::vector<std::string> nums;
  for (const auto& w : *recs) nums.push_back(w.at("text") + ":" + w.at("word_num"));
  EXPECT_EQ(nums, (std::vector<std::string>{"one:1", "three:3", "four:1"}));
  EXPECT_EQ(logs->count("Apple Vision OCR bounding box failed for word range 4+3: range out of bounds"), 1u);
  EXPECT_EQ(logs->count("Apple Vision OCR skipped 1 words with missing bounding boxes"), 2u);
  log::install(nullptr);
}

TEST(OcrWords, EmojiCountsTwoUtf16Units) {
  auto r = run({{"observations", {line("a \xF0\x9F\x98\x80x b", 1.0f, json::array())}}});
  EXPECT_EQ(r.backend->range_requests(), (std::vector<std::pair<std::size_t, std::size_t>>{{0, 1}, {2, 3}, {6, 1}}));
}

TEST(OcrWords, Languages) {
  struct Case {
    std::vector<L> in;
    std::vector<std::string> out;
  };
  const std::vector<Case> cases = {
      {{}, {}},
      {{L::Turkish, L::Polish}, {}},
      {{L::Chinese}, {"zh-Hans", "zh-Hant"}},
      {{L::English, L::Chinese}, {"en-US", "zh-Hans", "zh-Hant"}},
      {{L::Arabic, L::Ukrainian, L::Thai, L::Korean, L::Japanese}, {"ar-SA", "uk-UA", "th-TH", "ko-KR", "ja-JP"}},
      {{L::Spanish, L::French, L::German, L::Italian, L::Portuguese, L::Russian},
       {"es-ES", "fr-FR", "de-DE", "it-IT", "pt-BR", "ru-RU"}},
  };
  for (const auto& c : cases) {
    auto r = run({{"observations", json::array()}}, c.in);
    EXPECT_EQ(r.backend->last_request().languages, c.out);
    EXPECT_FALSE(r.backend->last_request().uses_language_correction);
  }
}

TEST(OcrWords, FailuresGiveTheEmptyResult) {
  auto logs = vistrel::testing::LogCapture::install();
  struct Case {
    json result;
    std::uint32_t w, h;
    std::string log;  // expected error line, empty for none
  };
  const std::vector<Case> cases = {
      {{{"observations", {line("x", 1, {{0, 0, 1, 1}})}}}, 0, 5, "Cannot perform OCR on zero-dimension image (0x5)"},
      {{{"observations", {line("x", 1, {{0, 0, 1, 1}})}}}, 5, 0, "Cannot perform OCR on zero-dimension image (5x0)"},
      {{{"pixel_buffer_status", -6661}}, 4, 4, "Failed to create pixel buffer for OCR (4x4): -6661"},
      {{{"handler_nil", true}}, 4, 4, "Failed to create image request handler for OCR"},
      {{{"observations", json::array()}}, 4, 4, ""},
  };
  for (const auto& c : cases) {
    logs->clear();
    const auto r = run(c.result, {}, c.w, c.h);
    EXPECT_EQ(r.result.text, "");
    EXPECT_EQ(r.result.words_json, "[]");
    EXPECT_EQ(r.result.confidence, 0.0);
    if (!c.log.empty()) {
      EXPECT_EQ(logs->count(c.log), 1u) << c.log;
    }
  }
  // Performing fails: counted, one warning however often it happens within a minute.
  logs->clear();
  const auto before = ocr_failure_count();
  for (int i = 0; i < 3; ++i) (void)run({{"error", "request failed"}});
  EXPECT_EQ(ocr_failure_count(), before + 3);
  EXPECT_LE(logs->count("OCR recognition failed"), 1u);
  log::install(nullptr);
}

TEST(OcrWords, GreyConversion) {
  const std::uint8_t rgba[] = {255, 0, 0, 0, 0, 255, 0, 255, 0, 0, 255, 9, 10, 20, 30, 255};
  EXPECT_EQ(to_luma8({4, 1, PixelLayout::Rgba8, rgba}), (std::vector<std::uint8_t>{54, 182, 18, 18}));
  const std::uint8_t rgb[] = {255, 255, 255, 1, 2, 3};
  EXPECT_EQ(to_luma8({2, 1, PixelLayout::Rgb8, rgb}), (std::vector<std::uint8_t>{255, 1}));
  const std::uint16_t g16[] = {0xffff, 0x0100};
  EXPECT_EQ(to_luma8({2, 1, PixelLayout::Luma16, g16}), (std::vector<std::uint8_t>{255, 1}));
  const float f[] = {1.f, 1.f, 1.f, 0.f, 0.f, 0.f};
  EXPECT_EQ(to_luma8({2, 1, PixelLayout::Rgb32F, f}), (std::vector<std::uint8_t>{255, 0}));
}

TEST(OcrWords, ReaderStrictness) {
  struct Case {
    const char* text;
    bool ok;
    std::size_t count;
  };
  const std::vector<Case> cases = {
      {"[]", true, 0},
      {"  [ {\"text\":\"a\",\"x\":\"1\"} , {} ] \n", true, 2},
      {"{\"text\":\"a\"}", false, 0},                   // not an array
      {"[\"a\"]", false, 0},                            // element not an object
      {"[{\"conf\":1}]", false, 0},                     // number value
      {"[{\"a\":null}]", false, 0},                     // null value
      {"[{\"text\":\"a\",\"text\":\"b\"}]", false, 0},  // repeated key
      {"[] x", false, 0},                               // trailing text
      {"[{\"a\":\"b\"}", false, 0},                     // unterminated
      {"", false, 0},
  };
  for (const auto& c : cases) {
    const auto r = json_parse_ocr_word_list(c.text);
    EXPECT_EQ(r.has_value(), c.ok) << c.text;
    if (r) {
      EXPECT_EQ(r->size(), c.count) << c.text;
    } else {
      EXPECT_NE(r.error().to_string().find(" at line "), std::string::npos) << r.error().to_string();
    }
  }
  const auto dup = json_parse_ocr_word_list("[\n {\"text\":\"a\",\n  \"text\":\"b\"}]");
  ASSERT_FALSE(dup);
  EXPECT_EQ(dup.error().position.line, 3u);
  EXPECT_NE(dup.error().message.find("duplicate key"), std::string::npos);
  const auto ok = json_parse_ocr_word_list("[{\"text\":\"h\\u00e9\",\"k\":\"v\"}]");
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->front().at("text"), "h\xc3\xa9");
}
