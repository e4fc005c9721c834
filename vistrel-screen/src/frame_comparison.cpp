#include "vistrel/screen/frame_comparison.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <vector>

#include "vistrel/core/siphash.hpp"
#include "vistrel/runtime/log.hpp"

namespace vistrel::screen {
namespace {

RgbaFrame resize_nearest(const RgbaFrame& src, std::uint32_t dw, std::uint32_t dh) {
  RgbaFrame out;
  out.width = dw;
  out.height = dh;
  out.data.resize(static_cast<std::size_t>(dw) * dh * 4);
  if (src.width == 0 || src.height == 0 || src.data.size() < static_cast<std::size_t>(src.width) * src.height * 4) {
    return out;
  }
  std::vector<std::uint32_t> xs(dw);
  for (std::uint32_t x = 0; x < dw; ++x) {
    xs[x] = std::min<std::uint32_t>(src.width - 1,
                                    static_cast<std::uint32_t>(static_cast<std::uint64_t>(x) * src.width / dw));
  }
  const std::uint8_t* s = src.data.data();
  std::uint8_t* d = out.data.data();
  for (std::uint32_t y = 0; y < dh; ++y) {
    const std::uint32_t sy = std::min<std::uint32_t>(
        src.height - 1, static_cast<std::uint32_t>(static_cast<std::uint64_t>(y) * src.height / dh));
    const std::uint8_t* row = s + static_cast<std::size_t>(sy) * src.width * 4;
    std::uint8_t* drow = d + static_cast<std::size_t>(y) * dw * 4;
    for (std::uint32_t x = 0; x < dw; ++x) std::memcpy(drow + 4 * x, row + 4 * static_cast<std::size_t>(xs[x]), 4);
  }
  return out;
}

// BT.709 luma, integer.
std::array<double, 256> luma_histogram(const RgbaFrame& f) {
  std::array<std::uint64_t, 256> counts{};
  const std::size_t n = std::min(f.data.size() / 4, static_cast<std::size_t>(f.width) * f.height);
  const std::uint8_t* p = f.data.data();
  for (std::size_t i = 0; i < n; ++i, p += 4) {
    ++counts[(2126u * p[0] + 7152u * p[1] + 722u * p[2]) / 10000u];
  }
  std::array<double, 256> h{};
  for (std::size_t i = 0; i < 256; ++i) h[i] = static_cast<double>(counts[i]);
  return h;
}

}  // namespace

RgbaFrame downscale_for_comparison(const RgbaFrame& image) {
  const std::uint32_t w = std::max<std::uint32_t>(image.width / FrameComparer::downscale_factor, 1);
  const std::uint32_t h = std::max<std::uint32_t>(image.height / FrameComparer::downscale_factor, 1);
  return resize_nearest(image, w, h);
}

double histogram_distance(const RgbaFrame& previous, const RgbaFrame& next) {
  const auto h1 = luma_histogram(previous);
  const auto h2 = (next.width != previous.width || next.height != previous.height)
                      ? luma_histogram(resize_nearest(next, previous.width, previous.height))
                      : luma_histogram(next);
  double s1 = 0, s2 = 0, bc = 0;
  for (std::size_t i = 0; i < 256; ++i) {
    s1 += h1[i];
    s2 += h2[i];
    bc += std::sqrt(h1[i] * h2[i]);
  }
  const double norm = s1 * s2;
  if (norm == 0) return 1.0;
  const double v = 1.0 - bc / std::sqrt(norm);
  return std::sqrt(std::max(v, 0.0));
}

double FrameComparer::compare_frames(const RgbaFrame& image) {
  ++comparisons_;
  RgbaFrame small = downscale_for_comparison(image);
  const std::uint64_t hash = core::hash_bytes(small.data);
  if (!has_previous_hash_ && !previous_small_) {
    previous_small_ = std::move(small);
    previous_hash_ = hash;
    has_previous_hash_ = true;
    return 1.0;
  }
  if (has_previous_hash_ && previous_hash_ == hash) {
    ++hash_hits_;
    log::debug("vistrel_screen::frame_comparison", "Hash match - skipping comparison (hits: {}/{})", hash_hits_,
               comparisons_);
    return 0.0;
  }
  const double d = previous_small_ ? histogram_distance(*previous_small_, small) : 1.0;
  previous_small_ = std::move(small);
  previous_hash_ = hash;
  has_previous_hash_ = true;
  return d;
}

}  // namespace vistrel::screen
