#include <gtest/gtest.h>

#include "vistrel/engine/video_utils/image.hpp"

using namespace vistrel::engine::video_utils;

TEST(DecodeStrict, TruncatedJpegDecodesLenientlyButNotStrictly) {
  RgbaImage img{64, 48, std::vector<std::uint8_t>(64 * 48 * 4)};
  for (std::size_t i = 0; i < img.pixels.size(); ++i) img.pixels[i] = static_cast<std::uint8_t>(i * 7);
  auto jpeg = encode_jpeg(img, 90);
  ASSERT_TRUE(jpeg.has_value());

  ASSERT_TRUE(decode_image(*jpeg, DecodeMode::strict).has_value());
  const std::string cut = jpeg->substr(0, jpeg->size() / 2);
  auto lenient = decode_image(cut);
  ASSERT_TRUE(lenient.has_value()) << lenient.error();  // libjpeg pads the missing rows
  EXPECT_EQ(lenient->width, 64u);
  auto strict = decode_image(cut, DecodeMode::strict);
  ASSERT_FALSE(strict.has_value());
  EXPECT_TRUE(strict.error().starts_with("JPEG decoding failed: ")) << strict.error();
  // Headers alone are refused by both.
  EXPECT_FALSE(decode_image(jpeg->substr(0, 20), DecodeMode::strict).has_value());
}

// The pixel-less check refuses exactly what a strict decode refuses, and gives the full size.
TEST(DecodeStrict, CheckJpegAgreesWithAStrictDecode) {
  RgbaImage img{203, 117, std::vector<std::uint8_t>(203 * 117 * 4)};
  for (std::size_t i = 0; i < img.pixels.size(); ++i) img.pixels[i] = static_cast<std::uint8_t>((i * 7) ^ (i >> 9));
  auto jpeg = encode_jpeg(img, 90);
  ASSERT_TRUE(jpeg.has_value());
  std::string bad_marker = *jpeg;
  bad_marker[bad_marker.size() / 2] = '\xFF';  // a stray marker inside the entropy-coded data
  bad_marker[bad_marker.size() / 2 + 1] = '\xD9';
  struct Case {
    const char* name;
    std::string bytes;
    bool ok;
  };
  const std::vector<Case> cases{
      {"whole", *jpeg, true},
      {"half", jpeg->substr(0, jpeg->size() / 2), false},
      {"all but the end marker", jpeg->substr(0, jpeg->size() - 2), false},
      {"an end marker mid-scan", bad_marker, false},
      {"headers only", jpeg->substr(0, 20), false},
      {"not a JPEG", "GIF89a", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto checked = check_jpeg(c.bytes);
    EXPECT_EQ(checked.has_value(), c.ok) << (checked ? "" : checked.error());
    EXPECT_EQ(decode_image(c.bytes, DecodeMode::strict).has_value(), c.ok);
    if (c.ok && checked) {
      EXPECT_EQ(checked->width, 203u);
      EXPECT_EQ(checked->height, 117u);
    }
    if (!checked) {
      EXPECT_TRUE(checked.error().starts_with("JPEG decoding failed: ")) << checked.error();
    }
  }
}
