#pragma once
// In-process image work of redacted frames: decode (JPEG, PNG, WebP, told apart by content),
// blur rectangles, encode as baseline JPEG (quality 85, no chroma subsampling). CPU-bound:
// callers run it on the blocking pool.
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "vistrel/core/pii_regions.hpp"

namespace vistrel::engine::video_utils {

struct RgbaImage {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<std::uint8_t> pixels;  // width * height * 4, rows top to bottom
};

// Lenient decoding shows what a damaged JPEG still holds (libjpeg pads it); strict decoding
// fails on libjpeg's warnings too, such as a premature end of data.
enum class DecodeMode { lenient, strict };
std::expected<RgbaImage, std::string> decode_image(std::string_view bytes, DecodeMode mode = DecodeMode::lenient);
struct ImageSize {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};
// A strict decode of a JPEG that keeps no pixels (a fraction of the work): its size, or why
// it does not decode. Damage fails it as it fails a strict decode_image.
std::expected<ImageSize, std::string> check_jpeg(std::string_view bytes);
// Baseline JPEG, 4:4:4, standard tables scaled for `quality`; alpha dropped.
std::expected<std::string, std::string> encode_jpeg(const RgbaImage& image, int quality = 85);
// PNG, 8-bit RGBA.
std::expected<std::string, std::string> encode_png(const RgbaImage& image);
// Gaussian blur (sigma 10, radius 20) of each clipped rectangle on its own, in order.
void blur_regions(RgbaImage& image, std::span<const core::PiiRegion> regions);
// Decode, blur, encode; with no rectangles the input comes back unchanged.
std::expected<std::string, std::string> blur_image_regions(std::string_view bytes,
                                                           std::span<const core::PiiRegion> regions);

}  // namespace vistrel::engine::video_utils
