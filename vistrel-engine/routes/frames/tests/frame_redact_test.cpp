// Redacted frame replies: where PII regions of OCR words land, the blur, the JPEG written, and
// that every failure on the way fails closed instead of sending the unredacted image.
#include "vistrel/core/pii_regions.hpp"
#include "vistrel/testing/matchers.hpp"

#include "frames_fixture.hpp"

using vistrel::testing::IsOk;

namespace vistrel::engine::routes::frames::test {
namespace {

namespace vu = video_utils;
using core::PiiRegion;

std::string word(const std::string& text, const std::string& left, const std::string& top, const std::string& width,
                 const std::optional<std::string>& height) {
  std::string h = height ? fmt::format(R"(,"height":"{}")", *height) : "";
  return fmt::format(R"({{"left":"{}","text":"{}","top":"{}","width":"{}"{}}})", left, text, top, width, h);
}

core::OcrWordFields fields(const std::string& text, const std::string& left, const std::string& top,
                           const std::string& width, const std::optional<std::string>& height) {
  core::OcrWordFields w{{"text", text}, {"left", left}, {"top", top}, {"width", width}};
  if (height) w["height"] = *height;
  return w;
}

TEST(FrameRedact, PiiRegionsOfWords) {
  struct Case {
    std::string name;
    core::OcrWordFields word;
    std::uint32_t w, h;
    std::optional<PiiRegion> region;
  };
  const std::vector<Case> cases{
      // Normalised "top" runs from the upper edge: y = 0.75 * 500 = 375, minus the margin.
      {"normalised box", fields("mail me: ann@example.com", "0.125", "0.75", "0.25", "0.125"), 1000, 500,
       PiiRegion{"EMAIL", 120, 370, 260, 72}},
      {"pixel box", fields("ann@example.com", "125", "62", "250", "62"), 1000, 500,
       PiiRegion{"EMAIL", 120, 57, 260, 72}},
      {"left edge keeps w + 10", fields("ann@example.com", "3", "100", "50", "20"), 1000, 500,
       PiiRegion{"EMAIL", 0, 95, 60, 30}},
      {"runs past the right edge", fields("ann@example.com", "980", "100", "50", "20"), 1000, 500,
       PiiRegion{"EMAIL", 975, 95, 25, 30}},
      {"starts beyond the edge", fields("ann@example.com", "1200", "100", "50", "20"), 1000, 500,
       PiiRegion{"EMAIL", 1195, 95, 0, 30}},
      {"missing height", fields("ann@example.com", "10", "10", "50", std::nullopt), 1000, 500, std::nullopt},
      {"height not a number", fields("ann@example.com", "10", "10", "50", "tall"), 1000, 500, std::nullopt},
      {"mixed values count as pixels", fields("ann@example.com", "0.5", "0.5", "120", "0.5"), 1000, 500,
       PiiRegion{"EMAIL", 0, 0, 130, 10}},
      {"no personal data", fields("hello world", "10", "10", "50", "20"), 1000, 500, std::nullopt},
      {"no text field", core::OcrWordFields{{"left", "1"}}, 1000, 500, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<core::OcrWordFields> words{c.word};
    auto got = core::find_pii_regions(words, c.w, c.h);
    if (!c.region) {
      EXPECT_TRUE(got.empty());
    } else {
      ASSERT_EQ(got.size(), 1u);
      EXPECT_EQ(got[0], *c.region);
    }
  }
  // A word two entries match is labelled by the earlier one, once.
  std::vector<core::OcrWordFields> both{fields("4111 1111 1111 1111 ann@example.com", "10", "10", "50", "20")};
  auto r = core::find_pii_regions(both, 100, 100);
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0].label, "CREDIT_CARD");
}

TEST(FrameRedact, BlurStaysInsideItsRectangle) {
  // A uniform rectangle stays exactly uniform, and no colour from outside enters it.
  auto img = solid_image(120, 60, {200, 30, 30});
  for (std::uint32_t y = 0; y < 60; ++y)
    for (std::uint32_t x = 60; x < 120; ++x) {
      auto* p = &img.pixels[(std::size_t{y} * 120 + x) * 4];
      p[0] = 10, p[1] = 20, p[2] = 240;
    }
  auto before = img.pixels;
  std::vector<PiiRegion> regions{{"X", 5, 5, 50, 50}, {"Y", 500, 5, 10, 10}, {"Z", 5, 5, 0, 10}};
  vu::blur_regions(img, regions);
  EXPECT_EQ(img.pixels, before);
  // Across the colour edge the rectangle changes, and only the rectangle.
  std::vector<PiiRegion> edge{{"X", 40, 10, 40, 20}};
  vu::blur_regions(img, edge);
  std::size_t changed_inside = 0, changed_outside = 0;
  for (std::uint32_t y = 0; y < 60; ++y)
    for (std::uint32_t x = 0; x < 120; ++x) {
      std::size_t i = (std::size_t{y} * 120 + x) * 4;
      bool inside = x >= 40 && x < 80 && y >= 10 && y < 30;
      bool diff = std::memcmp(&img.pixels[i], &before[i], 4) != 0;
      (inside ? changed_inside : changed_outside) += diff;
    }
  EXPECT_GT(changed_inside, 400u);
  EXPECT_EQ(changed_outside, 0u);
  // No rectangles: the bytes come back untouched.
  EXPECT_EQ(*vu::blur_image_regions("not even an image", {}), "not even an image");
}

TEST(FrameRedact, OutputIsBaseline444AtQuality85) {
  std::vector<PiiRegion> one{{"X", 0, 0, 8, 8}};
  auto src = *vu::encode_jpeg(solid_image(32, 16, {1, 2, 3}), 95);
  auto out = vu::blur_image_regions(src, one);
  ASSERT_THAT(out, IsOk());
  const auto* b = reinterpret_cast<const unsigned char*>(out->data());
  std::size_t n = out->size();
  bool sof0 = false, progressive = false;
  std::vector<int> sampling, luma;
  for (std::size_t i = 2; i + 4 < n;) {
    if (b[i] != 0xFF) break;
    unsigned marker = b[i + 1];
    std::size_t len = (std::size_t{b[i + 2]} << 8) | b[i + 3];
    if (marker == 0xC0) {
      sof0 = true;
      int comps = b[i + 9];
      for (int c = 0; c < comps; ++c) sampling.push_back(b[i + 10 + c * 3 + 1]);
    }
    if (marker == 0xC2) progressive = true;
    if (marker == 0xDB && (b[i + 4] & 0x0F) == 0)
      for (int k = 0; k < 3; ++k) luma.push_back(b[i + 5 + k]);
    if (marker == 0xDA) break;
    i += 2 + len;
  }
  EXPECT_TRUE(sof0);
  EXPECT_FALSE(progressive);
  EXPECT_EQ(sampling, (std::vector<int>{0x11, 0x11, 0x11}));
  EXPECT_EQ(luma, (std::vector<int>{5, 3, 4}));  // Annex K 16, 11, 12 at 30 %
}

class FrameRedactServe : public ::testing::Test {
 protected:
  // 200x100, vertical stripes 8 px wide: blur turns them grey, JPEG keeps them.
  static vu::RgbaImage stripes() {
    auto img = solid_image(200, 100, {255, 255, 255});
    for (std::uint32_t y = 0; y < 100; ++y)
      for (std::uint32_t x = 0; x < 200; ++x)
        if ((x / 8) % 2) std::memset(&img.pixels[(std::size_t{y} * 200 + x) * 4], 0, 3);
    return img;
  }
  std::string snapshot(const std::string& name, const vu::RgbaImage& img) {
    auto p = w_.dir().path() / name;
    write_jpeg(p, img);
    return p.string();
  }
  Response serve(std::int64_t id, const std::string& path) {
    return w_.rt().run(serve_redacted_frame(id, path, w_.state()));
  }
  FrameWorld w_;
};

TEST_F(FrameRedactServe, EmailNearTheTopIsBlurredInItsPaddedBoxOnly) {
  std::string path = snapshot("s.jpg", stripes());
  w_.add_frame(1, path);
  // left 0.1 top 0.05 width 0.3 height 0.1 -> box 20,5 60x10 -> padded 15,0 70x20.
  w_.add_ocr(1, "[" + word("ann@example.com", "0.1", "0.05", "0.3", "0.1") + "," +
                    word("hello", "0.5", "0.5", "0.1", "0.1") + "]");
  Response r = w_.get(1, true);
  ASSERT_EQ(r.status, 200) << r.bytes();
  std::vector<std::string> names;
  for (const auto& f : r.headers) names.push_back(f.name);
  EXPECT_EQ(names,
            (std::vector<std::string>{"content-type", "cache-control", "x-pii-redacted", "x-pii-regions-count"}));
  EXPECT_EQ(header(r, "content-type"), "image/jpeg");
  EXPECT_EQ(header(r, "cache-control"), "no-cache");
  EXPECT_EQ(header(r, "x-pii-redacted"), "true");
  EXPECT_EQ(header(r, "x-pii-regions-count"), "1");

  auto in = *vu::decode_image(read_file(path));
  auto out = *vu::decode_image(r.bytes());
  ASSERT_EQ(out.width, 200u);
  ASSERT_EQ(out.height, 100u);
  // Mean difference per 8x8 block: large inside the box, re-encoding noise elsewhere.
  double inside_min = 1e9, outside_max = 0;
  for (std::uint32_t by = 0; by < 100 / 8; ++by)
    for (std::uint32_t bx = 0; bx < 200 / 8; ++bx) {
      double sum = 0;
      for (std::uint32_t y = by * 8; y < by * 8 + 8; ++y)
        for (std::uint32_t x = bx * 8; x < bx * 8 + 8; ++x)
          for (int c = 0; c < 3; ++c) {
            std::size_t i = (std::size_t{y} * 200 + x) * 4 + c;
            sum += std::abs(int(in.pixels[i]) - int(out.pixels[i]));
          }
      double mean = sum / (64 * 3);
      std::uint32_t x0 = bx * 8, y0 = by * 8;
      bool fully_inside = x0 >= 16 && x0 + 8 <= 85 && y0 + 8 <= 20;
      bool touches = x0 + 8 > 15 && x0 < 85 + 8 && y0 < 20 + 8;
      if (fully_inside) inside_min = std::min(inside_min, mean);
      if (!touches) outside_max = std::max(outside_max, mean);
    }
  EXPECT_GT(inside_min, 40.0);
  EXPECT_LT(outside_max, 8.0);
}

TEST_F(FrameRedactServe, NothingToRedactGoesOutPlain) {
  std::string path = snapshot("s.jpg", stripes());
  struct Case {
    std::string name;
    std::int64_t id;
    std::function<void()> setup;
  };
  const std::vector<Case> cases{
      {"no ocr row", 1, [] {}},
      {"text_json NULL", 2, [&] { w_.add_ocr(2, std::nullopt); }},
      {"no personal data", 3, [&] { w_.add_ocr(3, "[" + word("hello", "0.1", "0.1", "0.1", "0.1") + "]"); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.setup();
    Response r = serve(c.id, path);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(header(r, "cache-control"), "public, max-age=604800");
    EXPECT_EQ(header(r, "x-pii-redacted"), "<none>");
    EXPECT_EQ(body_of(w_.rt(), r), read_file(path));
  }
  // Three regions are counted.
  w_.add_ocr(4, "[" + word("a@example.com", "0.1", "0.1", "0.1", "0.1") + "," +
                    word("b@example.com", "0.3", "0.3", "0.1", "0.1") + "," +
                    word("c@example.com", "0.6", "0.6", "0.1", "0.1") + "]");
  EXPECT_EQ(header(serve(4, path), "x-pii-regions-count"), "3");
}

TEST_F(FrameRedactServe, EveryFailureFailsClosed) {
  std::string good = snapshot("s.jpg", stripes());
  auto junk = w_.dir().path() / "junk.jpg";
  write_file(junk, "this is not an image");
  const std::string email = "[" + word("ann@example.com", "0.1", "0.1", "0.3", "0.1") + "]";
  w_.add_ocr(1, "{not json");
  w_.add_ocr(2, email);
  struct Case {
    std::string name;
    std::int64_t id;
    std::string path;
    std::string contains;
  };
  const std::vector<Case> cases{
      {"corrupt text_json", 1, good, "PII redaction failed: "},
      {"undecodable file", 2, junk.string(), "PII redaction failed: The image format could not be determined"},
      {"unreadable file", 2, "/nonexistent/x.jpg", "PII redaction failed: No such file or directory (os error 2)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Response r = serve(c.id, c.path);
    EXPECT_EQ(r.status, 500);
    EXPECT_EQ(header(r, "content-type"), "application/json");
    EXPECT_NE(r.bytes().find(c.contains), std::string::npos) << r.bytes();
  }
  // Through the lookup: the 500 goes out, not the image.
  w_.add_frame(2, junk.string());
  EXPECT_EQ(w_.get(2, true).status, 500);
  // A database error while reading the OCR text.
  w_.rt().run(w_.db()->close());
  Response r = serve(2, good);
  EXPECT_EQ(r.status, 500);
  EXPECT_TRUE(r.bytes().starts_with(R"({"error":"PII redaction failed: )")) << r.bytes();
}

}  // namespace
}  // namespace vistrel::engine::routes::frames::test
