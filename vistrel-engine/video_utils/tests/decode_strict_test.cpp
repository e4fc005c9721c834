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
