#pragma once
// Still images of stored frames as 8-bit RGB: decoding JPEG (libjpeg-turbo), PNG (libpng), WebP
// (libwebp) and plain BMP (our own reader: uncompressed 24- and 32-bit, and 8-bit palettes),
// told apart by content; encoding them back by extension; a triangle-filter resize whose filter
// widens with the reduction. Alpha is dropped, 16-bit samples are reduced to 8.
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vistrel::redact::image {

struct RgbImage {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<std::uint8_t> pixels;  // width * height * 3, rows top to bottom
};

enum class ImageFormat : std::uint8_t { jpeg, png, bmp, webp };

// "jpg"/"jpeg", "png", "bmp", "webp", compared after ASCII lower-casing; nothing otherwise.
std::optional<ImageFormat> format_for_extension(std::string_view extension);

// Images larger than this many pixels are refused before their pixels are allocated.
inline constexpr std::uint64_t kMaxImagePixels = 1ull << 28;

// The decoder's error text on failure ("not a JPEG, PNG, WebP or BMP image", libjpeg's message, ...).
std::expected<RgbImage, std::string> decode_rgb(std::span<const std::uint8_t> bytes);

// JPEG at `jpeg_quality` (1..100); PNG, BMP and WebP with the encoders' defaults (WebP lossless
// off, quality 75).
std::expected<std::vector<std::uint8_t>, std::string> encode_rgb(const RgbImage& image, ImageFormat format,
                                                                 int jpeg_quality = 75);

// Triangle (bilinear) resampling to width x height, each axis on its own (no aspect kept).
RgbImage resize_triangle(const RgbImage& image, std::uint32_t width, std::uint32_t height);

}  // namespace vistrel::redact::image
