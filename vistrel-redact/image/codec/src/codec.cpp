#include "vistrel/redact/image/codec.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <memory>

#include <fmt/format.h>
#include <jpeglib.h>
#include <png.h>
#include <webp/decode.h>
#include <webp/encode.h>

namespace vistrel::redact::image {
namespace {

using Bytes = std::vector<std::uint8_t>;

std::expected<RgbImage, std::string> allocate(std::uint64_t w, std::uint64_t h) {
  if (w == 0 || h == 0) return std::unexpected(std::string("image has no pixels"));
  if (w * h > kMaxImagePixels) return std::unexpected(fmt::format("image of {}x{} pixels is too large", w, h));
  RgbImage img;
  img.width = static_cast<std::uint32_t>(w);
  img.height = static_cast<std::uint32_t>(h);
  img.pixels.resize(static_cast<std::size_t>(w * h * 3));
  return img;
}

// --- JPEG ---

struct JpegErr {
  jpeg_error_mgr mgr;
  std::jmp_buf jump;
  char text[JMSG_LENGTH_MAX];
};

void jpeg_fail(j_common_ptr cinfo) {
  auto* err = reinterpret_cast<JpegErr*>(cinfo->err);
  (*cinfo->err->format_message)(cinfo, err->text);
  std::longjmp(err->jump, 1);
}
void jpeg_quiet(j_common_ptr, int) {}

std::expected<RgbImage, std::string> decode_jpeg(std::span<const std::uint8_t> bytes) {
  jpeg_decompress_struct cinfo{};
  JpegErr err{};
  cinfo.err = jpeg_std_error(&err.mgr);
  err.mgr.error_exit = jpeg_fail;
  err.mgr.emit_message = jpeg_quiet;
  // The image lives outside the jump's reach: setjmp may not skip destructors of locals made after it.
  auto img = std::make_unique<RgbImage>();
  if (setjmp(err.jump)) {
    jpeg_destroy_decompress(&cinfo);
    return std::unexpected(std::string(err.text));
  }
  jpeg_create_decompress(&cinfo);
  jpeg_mem_src(&cinfo, bytes.data(), static_cast<unsigned long>(bytes.size()));
  jpeg_read_header(&cinfo, TRUE);
  cinfo.out_color_space = JCS_RGB;
  if (static_cast<std::uint64_t>(cinfo.image_width) * cinfo.image_height > kMaxImagePixels || cinfo.image_width == 0 ||
      cinfo.image_height == 0) {
    jpeg_destroy_decompress(&cinfo);
    return std::unexpected(fmt::format("image of {}x{} pixels is too large", cinfo.image_width, cinfo.image_height));
  }
  jpeg_start_decompress(&cinfo);
  img->width = cinfo.output_width;
  img->height = cinfo.output_height;
  img->pixels.resize(static_cast<std::size_t>(img->width) * img->height * 3);
  while (cinfo.output_scanline < cinfo.output_height) {
    JSAMPROW row = img->pixels.data() + static_cast<std::size_t>(cinfo.output_scanline) * img->width * 3;
    jpeg_read_scanlines(&cinfo, &row, 1);
  }
  jpeg_finish_decompress(&cinfo);
  jpeg_destroy_decompress(&cinfo);
  return std::move(*img);
}

std::expected<Bytes, std::string> encode_jpeg(const RgbImage& image, int quality) {
  jpeg_compress_struct cinfo{};
  JpegErr err{};
  cinfo.err = jpeg_std_error(&err.mgr);
  err.mgr.error_exit = jpeg_fail;
  unsigned char* out = nullptr;
  unsigned long size = 0;
  if (setjmp(err.jump)) {
    jpeg_destroy_compress(&cinfo);
    std::free(out);
    return std::unexpected(std::string(err.text));
  }
  jpeg_create_compress(&cinfo);
  jpeg_mem_dest(&cinfo, &out, &size);
  cinfo.image_width = image.width;
  cinfo.image_height = image.height;
  cinfo.input_components = 3;
  cinfo.in_color_space = JCS_RGB;
  jpeg_set_defaults(&cinfo);
  jpeg_set_quality(&cinfo, std::clamp(quality, 1, 100), TRUE);
  jpeg_start_compress(&cinfo, TRUE);
  while (cinfo.next_scanline < cinfo.image_height) {
    auto* row =
        const_cast<JSAMPROW>(image.pixels.data() + static_cast<std::size_t>(cinfo.next_scanline) * image.width * 3);
    jpeg_write_scanlines(&cinfo, &row, 1);
  }
  jpeg_finish_compress(&cinfo);
  jpeg_destroy_compress(&cinfo);
  Bytes bytes(out, out + size);
  std::free(out);
  return bytes;
}

// --- PNG ---

std::expected<RgbImage, std::string> decode_png(std::span<const std::uint8_t> bytes) {
  png_image png{};
  png.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_memory(&png, bytes.data(), bytes.size())) {
    std::string why = png.message;
    png_image_free(&png);
    return std::unexpected(why);
  }
  // Read with alpha and drop it afterwards: the RGB values as stored, not composited.
  png.format = PNG_FORMAT_RGBA;  // 16-bit samples reduced to 8
  auto img = allocate(png.width, png.height);
  if (!img) {
    png_image_free(&png);
    return img;
  }
  std::vector<std::uint8_t> rgba(static_cast<std::size_t>(png.width) * png.height * 4);
  if (!png_image_finish_read(&png, nullptr, rgba.data(), 0, nullptr)) {
    std::string why = png.message;
    png_image_free(&png);
    return std::unexpected(why);
  }
  const std::size_t n = static_cast<std::size_t>(png.width) * png.height;
  for (std::size_t i = 0; i < n; ++i) std::memcpy(img->pixels.data() + i * 3, rgba.data() + i * 4, 3);
  return img;
}

std::expected<Bytes, std::string> encode_png(const RgbImage& image) {
  png_image png{};
  png.version = PNG_IMAGE_VERSION;
  png.width = image.width;
  png.height = image.height;
  png.format = PNG_FORMAT_RGB;
  png_alloc_size_t size = 0;
  if (!png_image_write_to_memory(&png, nullptr, &size, 0, image.pixels.data(), 0, nullptr)) {
    return std::unexpected(std::string(png.message));
  }
  Bytes out(size);
  if (!png_image_write_to_memory(&png, out.data(), &size, 0, image.pixels.data(), 0, nullptr)) {
    return std::unexpected(std::string(png.message));
  }
  out.resize(size);
  return out;
}

// --- WebP ---

std::expected<RgbImage, std::string> decode_webp(std::span<const std::uint8_t> bytes) {
  int w = 0, h = 0;
  if (!WebPGetInfo(bytes.data(), bytes.size(), &w, &h)) return std::unexpected(std::string("invalid WebP data"));
  auto img = allocate(static_cast<std::uint64_t>(w), static_cast<std::uint64_t>(h));
  if (!img) return img;
  if (!WebPDecodeRGBInto(bytes.data(), bytes.size(), img->pixels.data(), img->pixels.size(), w * 3)) {
    return std::unexpected(std::string("invalid WebP data"));
  }
  return img;
}

std::expected<Bytes, std::string> encode_webp(const RgbImage& image) {
  std::uint8_t* out = nullptr;
  std::size_t size = WebPEncodeRGB(image.pixels.data(), static_cast<int>(image.width), static_cast<int>(image.height),
                                   static_cast<int>(image.width * 3), 75.0f, &out);
  if (size == 0) return std::unexpected(std::string("WebP encoding failed"));
  Bytes bytes(out, out + size);
  WebPFree(out);
  return bytes;
}

// --- BMP (uncompressed; bottom-up or top-down) ---

std::uint32_t le32(const std::uint8_t* p) {
  return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
         static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}
std::uint16_t le16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] | p[1] << 8); }

std::expected<RgbImage, std::string> decode_bmp(std::span<const std::uint8_t> b) {
  if (b.size() < 54) return std::unexpected(std::string("truncated BMP header"));
  const std::uint32_t data_offset = le32(&b[10]);
  const std::uint32_t header_size = le32(&b[14]);
  if (header_size < 40 || 14ull + header_size > b.size()) return std::unexpected(std::string("unsupported BMP header"));
  const auto width = static_cast<std::int32_t>(le32(&b[18]));
  const auto height_raw = static_cast<std::int32_t>(le32(&b[22]));
  const std::uint16_t bpp = le16(&b[28]);
  const std::uint32_t compression = le32(&b[30]);
  std::uint32_t colors = le32(&b[46]);
  if (compression != 0 && !(compression == 3 && bpp == 32)) {
    return std::unexpected(fmt::format("unsupported BMP compression {}", compression));
  }
  if (bpp != 24 && bpp != 32 && bpp != 8) return std::unexpected(fmt::format("unsupported BMP depth {}", bpp));
  if (width <= 0 || height_raw == 0 || height_raw == INT32_MIN) return std::unexpected(std::string("bad BMP size"));
  const bool top_down = height_raw < 0;
  const std::uint64_t w = static_cast<std::uint64_t>(width);
  const std::uint64_t h = static_cast<std::uint64_t>(top_down ? -static_cast<std::int64_t>(height_raw) : height_raw);
  auto img = allocate(w, h);
  if (!img) return img;
  const std::uint64_t stride = (w * bpp / 8 + 3) / 4 * 4;
  if (data_offset > b.size() || stride * h > b.size() - data_offset) {
    return std::unexpected(std::string("truncated BMP pixel data"));
  }
  std::vector<std::array<std::uint8_t, 3>> palette;
  if (bpp == 8) {
    if (colors == 0 || colors > 256) colors = 256;
    const std::uint64_t pal_at = 14ull + header_size;
    if (pal_at + colors * 4ull > data_offset) return std::unexpected(std::string("truncated BMP palette"));
    for (std::uint32_t i = 0; i < colors; ++i) {
      const auto* p = &b[pal_at + i * 4ull];
      palette.push_back({p[2], p[1], p[0]});
    }
  }
  for (std::uint64_t y = 0; y < h; ++y) {
    const std::uint64_t src_row = top_down ? y : h - 1 - y;
    const std::uint8_t* src = b.data() + data_offset + src_row * stride;
    std::uint8_t* dst = img->pixels.data() + y * w * 3;
    for (std::uint64_t x = 0; x < w; ++x) {
      if (bpp == 8) {
        const std::uint8_t i = src[x];
        const auto& c = i < palette.size() ? palette[i] : palette[0];
        std::memcpy(dst + x * 3, c.data(), 3);
      } else {
        const std::uint8_t* px = src + x * (bpp / 8);
        dst[x * 3] = px[2];
        dst[x * 3 + 1] = px[1];
        dst[x * 3 + 2] = px[0];
      }
    }
  }
  return img;
}

void put32(Bytes& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}
void put16(Bytes& out, std::uint16_t v) {
  out.push_back(static_cast<std::uint8_t>(v));
  out.push_back(static_cast<std::uint8_t>(v >> 8));
}

Bytes encode_bmp(const RgbImage& image) {
  const std::uint64_t stride = (static_cast<std::uint64_t>(image.width) * 3 + 3) / 4 * 4;
  const std::uint64_t data = stride * image.height;
  Bytes out;
  out.reserve(54 + data);
  out.push_back('B');
  out.push_back('M');
  put32(out, static_cast<std::uint32_t>(54 + data));
  put32(out, 0);
  put32(out, 54);
  put32(out, 40);
  put32(out, image.width);
  put32(out, image.height);  // bottom-up
  put16(out, 1);
  put16(out, 24);
  put32(out, 0);
  put32(out, static_cast<std::uint32_t>(data));
  put32(out, 2835);
  put32(out, 2835);
  put32(out, 0);
  put32(out, 0);
  for (std::uint64_t y = image.height; y-- > 0;) {
    const std::uint8_t* row = image.pixels.data() + y * image.width * 3;
    for (std::uint64_t x = 0; x < image.width; ++x) {
      out.push_back(row[x * 3 + 2]);
      out.push_back(row[x * 3 + 1]);
      out.push_back(row[x * 3]);
    }
    for (std::uint64_t pad = image.width * 3ull; pad < stride; ++pad) out.push_back(0);
  }
  return out;
}

bool starts_with(std::span<const std::uint8_t> b, std::string_view magic, std::size_t at = 0) {
  return b.size() >= at + magic.size() && std::memcmp(b.data() + at, magic.data(), magic.size()) == 0;
}

// One axis of a triangle filter whose support widens with the reduction: for each output
// position, the first source index and its weights (summing to 1).
struct Taps {
  std::vector<std::uint32_t> first;
  std::vector<std::uint32_t> count;
  std::vector<float> weights;  // count[i] weights per output position, packed
  std::vector<std::size_t> at;
};

Taps triangle_taps(std::uint32_t src, std::uint32_t dst) {
  Taps t;
  const double scale = static_cast<double>(src) / dst;
  const double support = std::max(1.0, scale);  // the filter radius in source pixels
  for (std::uint32_t i = 0; i < dst; ++i) {
    const double centre = (i + 0.5) * scale;
    const auto lo = static_cast<std::int64_t>(std::floor(centre - support));
    const auto hi = static_cast<std::int64_t>(std::ceil(centre + support));
    const std::int64_t a = std::max<std::int64_t>(0, lo);
    const std::int64_t b = std::min<std::int64_t>(src, hi);
    t.at.push_back(t.weights.size());
    double sum = 0;
    const std::size_t start = t.weights.size();
    for (std::int64_t j = a; j < b; ++j) {
      const double d = std::abs((j + 0.5 - centre) / support);
      const double w = d < 1.0 ? 1.0 - d : 0.0;
      t.weights.push_back(static_cast<float>(w));
      sum += w;
    }
    if (sum <= 0) {  // cannot happen with support >= 1; keep the nearest pixel all the same
      t.weights.resize(start);
      const auto j = std::clamp<std::int64_t>(static_cast<std::int64_t>(centre), 0, src - 1);
      t.first.push_back(static_cast<std::uint32_t>(j));
      t.count.push_back(1);
      t.weights.push_back(1.0f);
      continue;
    }
    for (std::size_t k = start; k < t.weights.size(); ++k) t.weights[k] = static_cast<float>(t.weights[k] / sum);
    t.first.push_back(static_cast<std::uint32_t>(a));
    t.count.push_back(static_cast<std::uint32_t>(b - a));
  }
  return t;
}

}  // namespace

std::optional<ImageFormat> format_for_extension(std::string_view extension) {
  std::string e(extension);
  for (char& c : e) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  if (e == "jpg" || e == "jpeg") return ImageFormat::jpeg;
  if (e == "png") return ImageFormat::png;
  if (e == "bmp") return ImageFormat::bmp;
  if (e == "webp") return ImageFormat::webp;
  return std::nullopt;
}

std::expected<RgbImage, std::string> decode_rgb(std::span<const std::uint8_t> bytes) {
  if (starts_with(bytes, "\xFF\xD8\xFF")) return decode_jpeg(bytes);
  if (starts_with(bytes, "\x89PNG\r\n\x1A\n")) return decode_png(bytes);
  if (starts_with(bytes, "RIFF") && starts_with(bytes, "WEBP", 8)) return decode_webp(bytes);
  if (starts_with(bytes, "BM")) return decode_bmp(bytes);
  return std::unexpected(std::string("not a JPEG, PNG, WebP or BMP image"));
}

std::expected<std::vector<std::uint8_t>, std::string> encode_rgb(const RgbImage& image, ImageFormat format,
                                                                 int jpeg_quality) {
  if (image.width == 0 || image.height == 0 ||
      image.pixels.size() != static_cast<std::size_t>(image.width) * image.height * 3) {
    return std::unexpected(std::string("image buffer does not match its size"));
  }
  switch (format) {
    case ImageFormat::jpeg:
      return encode_jpeg(image, jpeg_quality);
    case ImageFormat::png:
      return encode_png(image);
    case ImageFormat::bmp:
      return encode_bmp(image);
    case ImageFormat::webp:
      return encode_webp(image);
  }
  return std::unexpected(std::string("unknown image format"));
}

RgbImage resize_triangle(const RgbImage& image, std::uint32_t width, std::uint32_t height) {
  RgbImage out;
  out.width = width;
  out.height = height;
  out.pixels.assign(static_cast<std::size_t>(width) * height * 3, 0);
  if (width == 0 || height == 0 || image.width == 0 || image.height == 0) return out;
  const Taps tx = triangle_taps(image.width, width);
  const Taps ty = triangle_taps(image.height, height);
  // Horizontal pass into floats, then vertical.
  std::vector<float> mid(static_cast<std::size_t>(width) * image.height * 3);
  for (std::uint32_t y = 0; y < image.height; ++y) {
    const std::uint8_t* src = image.pixels.data() + static_cast<std::size_t>(y) * image.width * 3;
    float* dst = mid.data() + static_cast<std::size_t>(y) * width * 3;
    for (std::uint32_t x = 0; x < width; ++x) {
      float r = 0, g = 0, b = 0;
      const float* w = tx.weights.data() + tx.at[x];
      const std::uint8_t* p = src + static_cast<std::size_t>(tx.first[x]) * 3;
      for (std::uint32_t k = 0; k < tx.count[x]; ++k, p += 3) {
        r += w[k] * p[0];
        g += w[k] * p[1];
        b += w[k] * p[2];
      }
      dst[x * 3] = r;
      dst[x * 3 + 1] = g;
      dst[x * 3 + 2] = b;
    }
  }
  std::vector<float> acc(static_cast<std::size_t>(width) * 3);
  for (std::uint32_t y = 0; y < height; ++y) {
    const float* w = ty.weights.data() + ty.at[y];
    std::fill(acc.begin(), acc.end(), 0.0f);
    for (std::uint32_t k = 0; k < ty.count[y]; ++k) {
      const float* row = mid.data() + static_cast<std::size_t>(ty.first[y] + k) * width * 3;
      const float wk = w[k];
      for (std::size_t x = 0; x < acc.size(); ++x) acc[x] += wk * row[x];
    }
    std::uint8_t* dst = out.pixels.data() + static_cast<std::size_t>(y) * width * 3;
    for (std::size_t x = 0; x < acc.size(); ++x) {
      dst[x] = static_cast<std::uint8_t>(std::clamp(std::lround(acc[x]), 0L, 255L));
    }
  }
  return out;
}

}  // namespace vistrel::redact::image
