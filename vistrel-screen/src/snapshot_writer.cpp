#include "vistrel/screen/snapshot_writer.hpp"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <system_error>
#include <thread>

#include <jpeglib.h>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <fmt/format.h>

#include "vistrel/runtime/log.hpp"

namespace vistrel::screen {

std::string SnapshotError::to_string() const {
  std::string text = path.empty() ? message : fmt::format("{}: {}", message, path);
  return context.empty() ? text : context + ": " + text;
}

std::string_view kind_name(SnapshotError::Kind kind) { return kind == SnapshotError::Kind::Io ? "Io" : "Encode"; }

RgbImage rgba_to_rgb(const RgbaFrame& image) {
  RgbImage out;
  out.width = image.width;
  out.height = image.height;
  const std::size_t n = static_cast<std::size_t>(image.width) * image.height;
  out.data.resize(n * 3);
  const std::uint8_t* src = image.data.data();
  std::uint8_t* dst = out.data.data();
  const std::size_t avail = std::min(n, image.data.size() / 4);
  for (std::size_t i = 0; i < avail; ++i) {
    dst[i * 3] = src[i * 4];
    dst[i * 3 + 1] = src[i * 4 + 1];
    dst[i * 3 + 2] = src[i * 4 + 2];
  }
  return out;
}

namespace {

// Weights of one output position along an axis: taps [first, first + count) of the source.
struct Taps {
  std::uint32_t first = 0;
  std::vector<float> weights;
};

std::vector<Taps> triangle_taps(std::uint32_t src, std::uint32_t dst) {
  std::vector<Taps> out(dst);
  const double ratio = static_cast<double>(src) / dst;
  const double scale = std::max(1.0, ratio);
  const double support = scale;  // the triangle's radius, widened when reducing
  for (std::uint32_t x = 0; x < dst; ++x) {
    const double centre = (x + 0.5) * ratio;
    const auto lo = static_cast<std::int64_t>(std::floor(centre - support));
    const auto hi = static_cast<std::int64_t>(std::ceil(centre + support));
    const std::int64_t first = std::clamp<std::int64_t>(lo, 0, src - 1);
    const std::int64_t last = std::clamp<std::int64_t>(hi, 0, src);
    Taps t;
    t.first = static_cast<std::uint32_t>(first);
    double sum = 0;
    for (std::int64_t i = first; i < last; ++i) {
      const double d = std::abs((i + 0.5 - centre) / scale);
      const double w = d < 1.0 ? 1.0 - d : 0.0;
      t.weights.push_back(static_cast<float>(w));
      sum += w;
    }
    if (sum <= 0) {
      t.weights.assign(1, 1.0f);
      t.first = static_cast<std::uint32_t>(std::clamp<std::int64_t>(static_cast<std::int64_t>(centre), 0, src - 1));
    } else {
      for (auto& w : t.weights) w = static_cast<float>(w / sum);
    }
    out[x] = std::move(t);
  }
  return out;
}

// Fixed-point form of the taps. Vertical weights sum to 128, so a weighted sum of bytes stays
// within 16 bits (255 x 128); horizontal weights sum to 16384, so the second sum stays within
// 32 bits. Rounding each weight and putting the remainder on the largest keeps flat colours exact.
struct FixedTaps {
  std::uint32_t first = 0;
  std::vector<std::int16_t> weights;
  std::vector<std::int32_t> pairs;  // weights (k, k+1) as one 32-bit lane for pmaddwd
};

std::vector<FixedTaps> fixed_taps(std::uint32_t src, std::uint32_t dst, int one) {
  const auto taps = triangle_taps(src, dst);
  std::vector<FixedTaps> out(taps.size());
  for (std::size_t i = 0; i < taps.size(); ++i) {
    out[i].first = taps[i].first;
    int sum = 0;
    std::size_t largest = 0;
    for (std::size_t k = 0; k < taps[i].weights.size(); ++k) {
      const int w = static_cast<int>(std::lround(taps[i].weights[k] * one));
      out[i].weights.push_back(static_cast<std::int16_t>(w));
      sum += w;
      if (taps[i].weights[k] > taps[i].weights[largest]) largest = k;
    }
    out[i].weights[largest] = static_cast<std::int16_t>(out[i].weights[largest] + (one - sum));
    const auto& w = out[i].weights;
    for (std::size_t k = 0; k < w.size(); k += 2) {
      const std::uint16_t hi = k + 1 < w.size() ? static_cast<std::uint16_t>(w[k + 1]) : 0;
      out[i].pairs.push_back(
          static_cast<std::int32_t>((static_cast<std::uint32_t>(hi) << 16) | static_cast<std::uint16_t>(w[k])));
    }
  }
  return out;
}

constexpr int kVerticalOne = 128;
constexpr int kHorizontalOne = 16384;
constexpr int kShift = 21;  // log2(128 x 16384)

// One output row's vertical pass over RGBA rows: acc[i] = sum of w[k] x rows[k][i].
void vertical_pass(const RgbaFrame& src, const FixedTaps& t, std::int16_t* acc) {
  const std::size_t n = static_cast<std::size_t>(src.width) * 4;
  const std::uint8_t* first = src.data.data() + static_cast<std::size_t>(t.first) * n;
  const std::size_t taps = t.weights.size();
  std::size_t i = 0;
#if defined(__SSE2__)
  // Sixteen bytes at a time, all taps summed in registers, one store.
  const __m128i zero = _mm_setzero_si128();
  for (; i + 16 <= n; i += 16) {
    __m128i lo = zero, hi = zero;
    const std::uint8_t* p = first + i;
    for (std::size_t k = 0; k < taps; ++k, p += n) {
      const __m128i wv = _mm_set1_epi16(t.weights[k]);
      const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
      lo = _mm_add_epi16(lo, _mm_mullo_epi16(_mm_unpacklo_epi8(b, zero), wv));
      hi = _mm_add_epi16(hi, _mm_mullo_epi16(_mm_unpackhi_epi8(b, zero), wv));
    }
    _mm_storeu_si128(reinterpret_cast<__m128i*>(acc + i), lo);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(acc + i + 8), hi);
  }
#endif
  for (; i < n; ++i) {
    int sum = 0;
    const std::uint8_t* p = first + i;
    for (std::size_t k = 0; k < taps; ++k, p += n) sum += t.weights[k] * *p;
    acc[i] = static_cast<std::int16_t>(sum);
  }
}

// One output row's horizontal pass: four channels per pixel (the fourth is written as 255).
void horizontal_pass(const std::int16_t* acc, const std::vector<FixedTaps>& taps, std::uint8_t* out) {
  for (std::size_t x = 0; x < taps.size(); ++x) {
    const auto& t = taps[x];
    const std::int16_t* p = acc + static_cast<std::size_t>(t.first) * 4;
    const std::size_t n = t.weights.size();
#if defined(__SSE2__)
    __m128i sum = _mm_set1_epi32(1 << (kShift - 1));
    std::size_t k = 0;
    for (; k + 1 < n; k += 2) {
      // Two neighbouring pixels, channels interleaved: r0 r1 g0 g1 b0 b1 a0 a1.
      const __m128i ab = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + k * 4));
      const __m128i mixed = _mm_unpacklo_epi16(ab, _mm_srli_si128(ab, 8));
      sum = _mm_add_epi32(sum, _mm_madd_epi16(mixed, _mm_set1_epi32(t.pairs[k / 2])));
    }
    if (k < n) {
      const __m128i a = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(p + k * 4));
      sum = _mm_add_epi32(sum,
                          _mm_madd_epi16(_mm_unpacklo_epi16(a, _mm_setzero_si128()), _mm_set1_epi32(t.pairs[k / 2])));
    }
    sum = _mm_srai_epi32(sum, kShift);
    const __m128i bytes = _mm_packus_epi16(_mm_packs_epi32(sum, sum), _mm_setzero_si128());
    std::uint32_t v = static_cast<std::uint32_t>(_mm_cvtsi128_si32(bytes)) | 0xff000000u;
    std::memcpy(out + x * 4, &v, 4);
#else
    for (int c = 0; c < 3; ++c) {
      std::int32_t sum = 1 << (kShift - 1);
      for (std::size_t k = 0; k < n; ++k) sum += static_cast<std::int32_t>(t.weights[k]) * p[k * 4 + c];
      out[x * 4 + c] = static_cast<std::uint8_t>(std::clamp(sum >> kShift, 0, 255));
    }
    out[x * 4 + 3] = 255;
#endif
  }
}

// Triangle-filter resampling of RGBA to RGBX rows. rows() may run on several threads at once
// for disjoint ranges, each with its own scratch row.
class RgbaScaler {
 public:
  RgbaScaler(const RgbaFrame& src, std::uint32_t width, std::uint32_t height)
      : src_(src),
        width_(width),
        height_(height),
        htaps_(fixed_taps(src.width, width, kHorizontalOne)),
        vtaps_(fixed_taps(src.height, height, kVerticalOne)),
        out_(static_cast<std::size_t>(width) * height * 4) {}

  std::vector<std::int16_t> scratch() const {
    return std::vector<std::int16_t>(static_cast<std::size_t>(src_.width) * 4);
  }
  void rows(std::uint32_t from, std::uint32_t to, std::vector<std::int16_t>& acc) {
    for (std::uint32_t y = from; y < to; ++y) {
      vertical_pass(src_, vtaps_[y], acc.data());
      horizontal_pass(acc.data(), htaps_, out_.data() + static_cast<std::size_t>(y) * width_ * 4);
    }
  }
  const std::uint8_t* row(std::uint32_t y) const { return out_.data() + static_cast<std::size_t>(y) * width_ * 4; }
  std::vector<std::uint8_t>& pixels() { return out_; }

 private:
  const RgbaFrame& src_;
  std::uint32_t width_, height_;
  std::vector<FixedTaps> htaps_, vtaps_;
  std::vector<std::uint8_t> out_;
};

RgbaFrame rgb_to_rgba(const RgbImage& image) {
  RgbaFrame out;
  out.width = image.width;
  out.height = image.height;
  const std::size_t n = static_cast<std::size_t>(image.width) * image.height;
  out.data.assign(n * 4, 255);
  for (std::size_t i = 0; i < n && i * 3 + 2 < image.data.size(); ++i) {
    std::memcpy(out.data.data() + i * 4, image.data.data() + i * 3, 3);
  }
  return out;
}

}  // namespace

RgbImage scale_bilinear(const RgbImage& image, std::uint32_t width, std::uint32_t height) {
  if (width == image.width && height == image.height) return image;
  RgbImage out;
  out.width = width;
  out.height = height;
  if (image.width == 0 || image.height == 0 || width == 0 || height == 0) {
    out.data.assign(static_cast<std::size_t>(width) * height * 3, 0);
    return out;
  }
  const RgbaFrame rgba = rgb_to_rgba(image);
  RgbaScaler scaler(rgba, width, height);
  auto acc = scaler.scratch();
  scaler.rows(0, height, acc);
  out.data.resize(static_cast<std::size_t>(width) * height * 3);
  const auto& px = scaler.pixels();
  for (std::size_t i = 0; i < static_cast<std::size_t>(width) * height; ++i) {
    std::memcpy(out.data.data() + i * 3, px.data() + i * 4, 3);
  }
  return out;
}

std::pair<std::uint32_t, std::uint32_t> snapshot_size(std::uint32_t width, std::uint32_t height,
                                                      std::uint32_t max_width) {
  if (max_width == 0 || max_width >= width || width == 0 || height == 0) return {width, height};
  const double factor = std::min(static_cast<double>(max_width) / width, 4294967295.0 / height);
  auto side = [&](std::uint32_t v) {
    const double s = std::round(v * factor);
    return static_cast<std::uint32_t>(std::max(1.0, std::min(s, 4294967295.0)));
  };
  return {side(width), side(height)};
}

namespace {

struct JpegErrorMgr {
  jpeg_error_mgr pub;
  std::jmp_buf jump;
  char message[JMSG_LENGTH_MAX];
};

void on_jpeg_error(j_common_ptr cinfo) {
  auto* mgr = reinterpret_cast<JpegErrorMgr*>(cinfo->err);
  (*cinfo->err->format_message)(cinfo, mgr->message);
  std::longjmp(mgr->jump, 1);
}

}  // namespace

namespace {

using RowFn = std::function<const std::uint8_t*(std::uint32_t y)>;

// Baseline JPEG of `height` rows handed out by `row`, `components` bytes per pixel in `space`.
std::expected<std::vector<std::uint8_t>, SnapshotError> encode_rows(std::uint32_t width, std::uint32_t height,
                                                                    int components, J_COLOR_SPACE space,
                                                                    std::uint8_t quality, const RowFn& row) {
  const int q = std::clamp<int>(quality, 1, 100);
  jpeg_compress_struct cinfo{};
  JpegErrorMgr err{};
  cinfo.err = jpeg_std_error(&err.pub);
  err.pub.error_exit = on_jpeg_error;
  unsigned char* buffer = nullptr;
  unsigned long size = 0;
  if (setjmp(err.jump)) {
    jpeg_destroy_compress(&cinfo);
    std::free(buffer);
    return std::unexpected(
        SnapshotError{SnapshotError::Kind::Encode, {}, fmt::format("jpeg encoding failed: {}", err.message)});
  }
  jpeg_create_compress(&cinfo);
  jpeg_mem_dest(&cinfo, &buffer, &size);
  cinfo.image_width = width;
  cinfo.image_height = height;
  cinfo.input_components = components;
  cinfo.in_color_space = space;
  jpeg_set_defaults(&cinfo);
  jpeg_set_quality(&cinfo, q, TRUE);
  jpeg_start_compress(&cinfo, TRUE);
  while (cinfo.next_scanline < cinfo.image_height) {
    JSAMPROW r = const_cast<JSAMPROW>(row(cinfo.next_scanline));
    jpeg_write_scanlines(&cinfo, &r, 1);
  }
  jpeg_finish_compress(&cinfo);
  std::vector<std::uint8_t> out(buffer, buffer + size);
  jpeg_destroy_compress(&cinfo);
  std::free(buffer);
  return out;
}

SnapshotError cannot_encode(std::uint32_t width, std::uint32_t height) {
  return SnapshotError{SnapshotError::Kind::Encode, {}, fmt::format("cannot encode a {}x{} image", width, height)};
}

// The JPEG of `image` at (width, height). When that means scaling, a helper thread scales
// bands of rows while the encoder consumes the finished ones, so the two overlap.
std::expected<std::vector<std::uint8_t>, SnapshotError> encode_rgba(const RgbaFrame& image, std::uint32_t width,
                                                                    std::uint32_t height, std::uint8_t quality) {
  if (image.width == 0 || image.height == 0 || width == 0 || height == 0 ||
      image.data.size() < static_cast<std::size_t>(image.width) * image.height * 4) {
    return std::unexpected(cannot_encode(image.width, image.height));
  }
  if (width == image.width && height == image.height) {
    const std::size_t stride = static_cast<std::size_t>(image.width) * 4;
    return encode_rows(width, height, 4, JCS_EXT_RGBX, quality,
                       [&](std::uint32_t y) { return image.data.data() + y * stride; });
  }
  RgbaScaler scaler(image, width, height);
  // Bands of rows go round-robin to the workers; the encoder waits for each band's flag.
  constexpr std::uint32_t kBand = 16;
  const std::uint32_t bands = (height + kBand - 1) / kBand;
  std::vector<std::atomic<bool>> done(bands);
  auto produce = [&](std::uint32_t worker, std::uint32_t workers, std::vector<std::int16_t> acc) {
    for (std::uint32_t b = worker; b < bands; b += workers) {
      scaler.rows(b * kBand, std::min(height, (b + 1) * kBand), acc);
      done[b].store(true, std::memory_order_release);
      done[b].notify_one();
    }
  };
  std::vector<std::jthread> threads;
  const std::uint32_t workers = std::thread::hardware_concurrency() > 2 ? 2 : 1;
  try {
    for (std::uint32_t w = 0; w < workers; ++w) threads.emplace_back(produce, w, workers, scaler.scratch());
  } catch (const std::system_error&) {
    // No thread to be had: the rest is scaled here before encoding.
    for (std::uint32_t w = static_cast<std::uint32_t>(threads.size()); w < workers; ++w)
      produce(w, workers, scaler.scratch());
  }
  // The workers never wait for the encoder, so they always end (joined when this returns).
  return encode_rows(width, height, 4, JCS_EXT_RGBX, quality, [&](std::uint32_t y) {
    auto& flag = done[y / kBand];
    while (!flag.load(std::memory_order_acquire)) flag.wait(false, std::memory_order_acquire);
    return scaler.row(y);
  });
}

}  // namespace

std::expected<std::vector<std::uint8_t>, SnapshotError> encode_jpeg(const RgbImage& image, std::uint8_t quality) {
  if (image.width == 0 || image.height == 0 ||
      image.data.size() < static_cast<std::size_t>(image.width) * image.height * 3) {
    return std::unexpected(cannot_encode(image.width, image.height));
  }
  const std::size_t stride = static_cast<std::size_t>(image.width) * 3;
  return encode_rows(image.width, image.height, 3, JCS_RGB, quality,
                     [&](std::uint32_t y) { return image.data.data() + y * stride; });
}

std::filesystem::path snapshot_path(const std::filesystem::path& folder,
                                    std::chrono::sys_time<std::chrono::nanoseconds> captured_at,
                                    std::uint32_t monitor_id) {
  using namespace std::chrono;
  const auto day = floor<days>(captured_at);
  const year_month_day ymd{day};
  const auto date = fmt::format("{:04}-{:02}-{:02}", static_cast<int>(ymd.year()), static_cast<unsigned>(ymd.month()),
                                static_cast<unsigned>(ymd.day()));
  const auto ms = duration_cast<milliseconds>(captured_at.time_since_epoch()).count();
  return folder / date / fmt::format("{}_m{}.jpg", ms, monitor_id);
}

std::expected<SnapshotWritten, SnapshotError> write_snapshot(
    const RgbaFrame& image, const SnapshotSettings& settings,
    std::chrono::sys_time<std::chrono::nanoseconds> captured_at, std::uint32_t monitor_id) {
  const auto path = snapshot_path(settings.folder, captured_at, monitor_id);
  std::error_code ec;
  std::filesystem::create_directories(path.parent_path(), ec);
  if (ec) {
    return std::unexpected(SnapshotError{SnapshotError::Kind::Io, path.parent_path().string(),
                                         fmt::format("cannot create snapshot folder: {}", ec.message())});
  }
  const auto [w, h] = snapshot_size(image.width, image.height, settings.max_width);
  const std::uint8_t q = static_cast<std::uint8_t>(std::clamp<int>(settings.quality, 1, 100));
  auto bytes = encode_rgba(image, w, h, q);
  if (!bytes) {
    bytes.error().path = path.string();
    return std::unexpected(bytes.error());
  }
  std::FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) {
    return std::unexpected(SnapshotError{SnapshotError::Kind::Io, path.string(),
                                         fmt::format("cannot create snapshot file: {}", std::strerror(errno))});
  }
  std::setvbuf(f, nullptr, _IOFBF, 8192);
  const bool wrote = std::fwrite(bytes->data(), 1, bytes->size(), f) == bytes->size();
  const bool flushed = std::fflush(f) == 0;
  const int saved = errno;
  const bool closed = std::fclose(f) == 0;
  if (!wrote || !flushed || !closed) {
    std::filesystem::remove(path, ec);
    return std::unexpected(SnapshotError{SnapshotError::Kind::Io, path.string(),
                                         fmt::format("cannot write snapshot file: {}", std::strerror(saved))});
  }
  log::debug("vistrel_screen::snapshot_writer", "snapshot written: {} ({}x{} -> {}x{}, q={})", path.string(),
             image.width, image.height, w, h, q);
  SnapshotWritten out;
  out.path = path;
  out.source_width = image.width;
  out.source_height = image.height;
  out.width = w;
  out.height = h;
  out.quality = q;
  return out;
}

}  // namespace vistrel::screen
