#include "vistrel/engine/video_utils/image.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <csetjmp>
#include <cstdio>
#include <cstring>

#include <jpeglib.h>
#include <png.h>
#include <webp/decode.h>

#include "vistrel/runtime/error_kit.hpp"

namespace vistrel::engine::video_utils {

namespace {

struct JpegErr {
  jpeg_error_mgr mgr;
  std::jmp_buf jump;
  char message[JMSG_LENGTH_MAX];
  bool strict = false;
  void (*lenient_emit)(j_common_ptr, int) = nullptr;
};

void jpeg_fail(j_common_ptr cinfo) {
  auto* e = reinterpret_cast<JpegErr*>(cinfo->err);
  (*cinfo->err->format_message)(cinfo, e->message);
  std::longjmp(e->jump, 1);
}

// Level -1 is a warning about corrupt data (a premature end, a bad Huffman code): libjpeg fills
// in grey and goes on, which a strict decode refuses.
void jpeg_emit(j_common_ptr cinfo, int level) {
  auto* e = reinterpret_cast<JpegErr*>(cinfo->err);
  if (level < 0 && e->strict) jpeg_fail(cinfo);
  e->lenient_emit(cinfo, level);
}

void init_jpeg_err(jpeg_decompress_struct& cinfo, JpegErr& err, bool strict) {
  cinfo.err = jpeg_std_error(&err.mgr);
  err.mgr.error_exit = jpeg_fail;
  err.strict = strict;
  err.lenient_emit = err.mgr.emit_message;
  err.mgr.emit_message = jpeg_emit;
}

// Without `pixels` only the size comes back: the entropy decoder still reads every coefficient
// (where damage shows), while the inverse transform and colour work shrink to 1/64.
std::expected<RgbaImage, std::string> decode_jpeg(std::string_view bytes, bool strict, bool pixels = true) {
  jpeg_decompress_struct cinfo{};
  JpegErr err{};
  init_jpeg_err(cinfo, err, strict);
  RgbaImage img;
  std::vector<std::uint8_t> row;
  if (setjmp(err.jump)) {
    jpeg_destroy_decompress(&cinfo);
    return std::unexpected(std::string("JPEG decoding failed: ") + err.message);
  }
  jpeg_create_decompress(&cinfo);
  jpeg_mem_src(&cinfo, reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<unsigned long>(bytes.size()));
  jpeg_read_header(&cinfo, TRUE);
  if (pixels) {
    cinfo.out_color_space = JCS_EXT_RGBA;
  } else {
    cinfo.scale_num = 1;
    cinfo.scale_denom = 8;
    cinfo.dct_method = JDCT_IFAST;
    cinfo.do_fancy_upsampling = FALSE;
    cinfo.out_color_space = JCS_GRAYSCALE;
  }
  jpeg_start_decompress(&cinfo);
  img.width = cinfo.image_width;
  img.height = cinfo.image_height;
  if (pixels) img.pixels.resize(std::size_t{img.width} * img.height * 4);
  row.resize(std::size_t{cinfo.output_width} * static_cast<std::size_t>(cinfo.output_components));
  while (cinfo.output_scanline < cinfo.output_height) {
    JSAMPROW p = pixels ? img.pixels.data() + std::size_t{cinfo.output_scanline} * img.width * 4 : row.data();
    jpeg_read_scanlines(&cinfo, &p, 1);
  }
  jpeg_finish_decompress(&cinfo);
  jpeg_destroy_decompress(&cinfo);
  return img;
}

std::expected<RgbaImage, std::string> decode_png(std::string_view bytes) {
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_memory(&image, bytes.data(), bytes.size()))
    return std::unexpected(std::string("PNG decoding failed: ") + image.message);
  image.format = PNG_FORMAT_RGBA;
  RgbaImage img;
  img.width = image.width;
  img.height = image.height;
  img.pixels.resize(PNG_IMAGE_SIZE(image));
  if (!png_image_finish_read(&image, nullptr, img.pixels.data(), 0, nullptr)) {
    std::string m = image.message;
    png_image_free(&image);
    return std::unexpected("PNG decoding failed: " + m);
  }
  return img;
}

std::expected<RgbaImage, std::string> decode_webp(std::string_view bytes) {
  int w = 0, h = 0;
  auto* data = reinterpret_cast<const std::uint8_t*>(bytes.data());
  std::uint8_t* out = WebPDecodeRGBA(data, bytes.size(), &w, &h);
  if (!out) return std::unexpected(std::string("WebP decoding failed"));
  RgbaImage img;
  img.width = static_cast<std::uint32_t>(w);
  img.height = static_cast<std::uint32_t>(h);
  img.pixels.assign(out, out + std::size_t(w) * h * 4);
  WebPFree(out);
  return img;
}

// Integer weights summing to exactly 1 << 16, so a uniform area stays exactly uniform.
constexpr int kRadius = 20;
const std::array<std::uint32_t, 2 * kRadius + 1>& kernel() {
  static const auto k = [] {
    std::array<double, 2 * kRadius + 1> w{};
    double sum = 0;
    for (int d = -kRadius; d <= kRadius; ++d) {
      w[d + kRadius] = std::exp(-(d * d) / 200.0) / (10.0 * std::sqrt(2.0 * M_PI));
      sum += w[d + kRadius];
    }
    std::array<std::uint32_t, 2 * kRadius + 1> out{};
    std::uint32_t total = 0;
    for (std::size_t i = 0; i < w.size(); ++i) {
      out[i] = static_cast<std::uint32_t>(std::lround(w[i] / sum * 65536.0));
      total += out[i];
    }
    out[kRadius] += 65536u - total;  // rounding rest to the centre tap
    return out;
  }();
  return k;
}

// One separable pass over a w*h RGBA patch; `horizontal` picks the direction.
void blur_pass(const std::vector<std::uint8_t>& src, std::vector<std::uint8_t>& dst, std::uint32_t w, std::uint32_t h,
               bool horizontal) {
  const auto& k = kernel();
  dst.resize(src.size());
  for (std::uint32_t y = 0; y < h; ++y) {
    for (std::uint32_t x = 0; x < w; ++x) {
      std::uint64_t acc[4] = {0, 0, 0, 0};
      for (int d = -kRadius; d <= kRadius; ++d) {
        std::int64_t sx = x, sy = y;
        if (horizontal)
          sx = std::clamp<std::int64_t>(std::int64_t{x} + d, 0, std::int64_t{w} - 1);
        else
          sy = std::clamp<std::int64_t>(std::int64_t{y} + d, 0, std::int64_t{h} - 1);
        const std::uint8_t* p = &src[(static_cast<std::size_t>(sy) * w + static_cast<std::size_t>(sx)) * 4];
        std::uint32_t wt = k[d + kRadius];
        for (int c = 0; c < 4; ++c) acc[c] += std::uint64_t{wt} * p[c];
      }
      std::uint8_t* q = &dst[(std::size_t{y} * w + x) * 4];
      for (int c = 0; c < 4; ++c) q[c] = static_cast<std::uint8_t>(std::min<std::uint64_t>(acc[c] >> 16, 255));
    }
  }
}

}  // namespace

std::expected<ImageSize, std::string> check_jpeg(std::string_view bytes) {
  auto img = decode_jpeg(bytes, true, false);
  if (!img) return std::unexpected(std::move(img.error()));
  return ImageSize{img->width, img->height};
}

std::expected<RgbaImage, std::string> decode_image(std::string_view bytes, DecodeMode mode) {
  auto u = [&](std::size_t i) { return static_cast<unsigned char>(bytes[i]); };
  if (bytes.size() >= 3 && u(0) == 0xFF && u(1) == 0xD8 && u(2) == 0xFF)
    return decode_jpeg(bytes, mode == DecodeMode::strict);
  if (bytes.size() >= 8 && std::memcmp(bytes.data(), "\x89PNG\r\n\x1a\n", 8) == 0) return decode_png(bytes);
  if (bytes.size() >= 12 && std::memcmp(bytes.data(), "RIFF", 4) == 0 && std::memcmp(bytes.data() + 8, "WEBP", 4) == 0)
    return decode_webp(bytes);
  return std::unexpected(std::string("The image format could not be determined"));
}

std::expected<std::string, std::string> encode_jpeg(const RgbaImage& image, int quality) {
  if (image.width == 0 || image.height == 0) return std::unexpected(std::string("empty image"));
  jpeg_compress_struct cinfo{};
  JpegErr err{};
  cinfo.err = jpeg_std_error(&err.mgr);
  err.mgr.error_exit = jpeg_fail;
  unsigned char* out = nullptr;
  unsigned long out_size = 0;
  if (setjmp(err.jump)) {
    jpeg_destroy_compress(&cinfo);
    std::free(out);
    return std::unexpected(std::string("JPEG encoding failed: ") + err.message);
  }
  jpeg_create_compress(&cinfo);
  jpeg_mem_dest(&cinfo, &out, &out_size);
  cinfo.image_width = image.width;
  cinfo.image_height = image.height;
  cinfo.input_components = 4;
  cinfo.in_color_space = JCS_EXT_RGBA;  // alpha is ignored by the colour conversion
  jpeg_set_defaults(&cinfo);
  jpeg_set_quality(&cinfo, quality, TRUE);
  for (int c = 0; c < 3; ++c) {
    cinfo.comp_info[c].h_samp_factor = 1;
    cinfo.comp_info[c].v_samp_factor = 1;
  }
  jpeg_start_compress(&cinfo, TRUE);
  while (cinfo.next_scanline < cinfo.image_height) {
    auto* p = const_cast<JSAMPROW>(image.pixels.data() + std::size_t{cinfo.next_scanline} * image.width * 4);
    jpeg_write_scanlines(&cinfo, &p, 1);
  }
  jpeg_finish_compress(&cinfo);
  std::string bytes(reinterpret_cast<const char*>(out), out_size);
  jpeg_destroy_compress(&cinfo);
  std::free(out);
  return bytes;
}

void blur_regions(RgbaImage& image, std::span<const core::PiiRegion> regions) {
  std::vector<std::uint8_t> patch, tmp;
  for (const auto& r : regions) {
    if (r.x >= image.width || r.y >= image.height) continue;
    std::uint32_t w = std::min(r.width, image.width - r.x);
    std::uint32_t h = std::min(r.height, image.height - r.y);
    if (w == 0 || h == 0) continue;
    patch.resize(std::size_t{w} * h * 4);
    for (std::uint32_t y = 0; y < h; ++y)
      std::memcpy(&patch[std::size_t{y} * w * 4], &image.pixels[((std::size_t{r.y} + y) * image.width + r.x) * 4],
                  std::size_t{w} * 4);
    blur_pass(patch, tmp, w, h, true);
    blur_pass(tmp, patch, w, h, false);
    for (std::uint32_t y = 0; y < h; ++y)
      std::memcpy(&image.pixels[((std::size_t{r.y} + y) * image.width + r.x) * 4], &patch[std::size_t{y} * w * 4],
                  std::size_t{w} * 4);
  }
}

std::expected<std::string, std::string> blur_image_regions(std::string_view bytes,
                                                           std::span<const core::PiiRegion> regions) {
  if (regions.empty()) return std::string(bytes);
  VISTREL_TRY(auto img, decode_image(bytes));
  blur_regions(img, regions);
  return encode_jpeg(img, 85);
}

std::expected<std::string, std::string> encode_png(const RgbaImage& img) {
  if (img.width == 0 || img.height == 0 || img.pixels.size() != std::size_t{img.width} * img.height * 4)
    return std::unexpected(std::string("PNG encoding failed: bad image size"));
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  image.width = img.width;
  image.height = img.height;
  image.format = PNG_FORMAT_RGBA;
  png_alloc_size_t size = 0;
  if (!png_image_write_to_memory(&image, nullptr, &size, 0, img.pixels.data(), 0, nullptr))
    return std::unexpected(std::string("PNG encoding failed: ") + image.message);
  std::string out(size, '\0');
  if (!png_image_write_to_memory(&image, out.data(), &size, 0, img.pixels.data(), 0, nullptr))
    return std::unexpected(std::string("PNG encoding failed: ") + image.message);
  out.resize(size);
  return out;
}

}  // namespace vistrel::engine::video_utils
