#include <algorithm>
#include <cmath>

#include <gtest/gtest.h>

#include "vistrel/sck_capture/png.hpp"
#include "vistrel/screen/ocr.hpp"
#include "vistrel/testing/matchers.hpp"

#include "text_fixture.hpp"

using vistrel::testing::IsOk;

using namespace vistrel;
using namespace vistrel::screen;

namespace {

struct Found {
  double left, top, width, height;
};

std::map<std::string, Found> words_of(const OcrResult& r) {
  std::map<std::string, Found> out;
  auto list = json_parse_ocr_word_list(r.words_json);
  EXPECT_TRUE(list) << (list ? "" : list.error().to_string());
  if (!list) return out;
  for (const auto& w : *list) {
    out[w.at("text")] = {std::stod(w.at("left")), std::stod(w.at("top")), std::stod(w.at("width")),
                         std::stod(w.at("height"))};
  }
  return out;
}

}  // namespace

TEST(TesseractOcr, FixtureWordsAtTheirPlaces) {
  const std::string png = vistrel::testing::source_dir() + "/vistrel-screen/tests/fixtures/text_1280x720.png";
  auto frame = sck_capture::read_png_rgba(png);
  ASSERT_TRUE(frame) << frame.error();
  const auto expected = vistrel::testing::read_placed_words(png + ".words.json");

  auto backend = make_tesseract_backend();
  const std::vector<core::Language> langs{core::Language::English};
  const auto r = recognize_text_with(*backend, image_view(*frame), langs);
  const auto found = words_of(r);
  const double W = frame->width, H = frame->height;
  for (const auto& e : expected) {
    const auto it = found.find(e.text);
    ASSERT_NE(it, found.end()) << e.text << " not recognised in: " << r.text;
    EXPECT_NEAR(it->second.left, e.x / W, 0.01) << e.text;
    EXPECT_NEAR(it->second.top, e.y / H, 0.01) << e.text;
    EXPECT_NEAR(it->second.width, e.width / W, 0.01) << e.text;
    EXPECT_NEAR(it->second.height, e.height / H, 0.01) << e.text;
  }
  // "top" is measured from the upper edge.
  EXPECT_LT(found.at("Quarterly").top, 0.5);
  EXPECT_GT(found.at("Welcome").top, 0.5);
  // One line per observation, joined by a line break; confidences summed.
  EXPECT_NE(r.text.find("Quarterly Report\n"), std::string::npos) << r.text;
  EXPECT_GT(r.confidence, 1.0);
}

TEST(TesseractOcr, BlankImageGivesTheEmptyResult) {
  auto backend = make_tesseract_backend();
  std::vector<std::uint8_t> white(64 * 32, 255);
  const auto r = recognize_text_with(*backend, ImageView{64, 32, PixelLayout::Luma8, white.data()}, {});
  EXPECT_EQ(r.text, "");
  EXPECT_EQ(r.words_json, "[]");
  EXPECT_EQ(r.confidence, 0.0);
}

TEST(TesseractOcr, LanguageMapping) {
  EXPECT_EQ(tesseract_language("en-US"), "eng");
  EXPECT_EQ(tesseract_language("zh-Hans"), "chi_sim");
  EXPECT_EQ(tesseract_language("zh-Hant"), "chi_tra");
  EXPECT_EQ(tesseract_language("ar-SA"), "ara");
  EXPECT_EQ(tesseract_language("xx-YY"), std::nullopt);
}

TEST(TesseractOcr, MissingExtraLanguageIsLeftOut) {
  // Only eng is installed on the test machines; Thai is asked for and left out, English still reads.
  const std::string png = vistrel::testing::source_dir() + "/vistrel-screen/tests/fixtures/text_1280x720.png";
  auto frame = sck_capture::read_png_rgba(png);
  ASSERT_THAT(frame, IsOk());
  auto backend = make_tesseract_backend();
  const std::vector<core::Language> langs{core::Language::Thai, core::Language::English};
  const auto r = recognize_text_with(*backend, image_view(*frame), langs);
  EXPECT_NE(r.text.find("Invoice"), std::string::npos) << r.text;
}
