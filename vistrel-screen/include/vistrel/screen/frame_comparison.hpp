#pragma once
// How different a new screenshot is from the previous one (0 same .. 1 completely different).
#include <cstdint>
#include <optional>

#include "vistrel/sck_capture/pixel_buffer.hpp"

namespace vistrel::screen {

using sck_capture::RgbaFrame;

class FrameComparer {
 public:
  // Shrinks, hashes, and compares grey-level histograms against the previous frame.
  double compare_frames(const RgbaFrame& image);

  std::uint64_t comparisons() const { return comparisons_; }
  std::uint64_t hash_hits() const { return hash_hits_; }
  bool has_previous_hash() const { return has_previous_hash_; }
  std::uint64_t previous_hash() const { return previous_hash_; }
  const std::optional<RgbaFrame>& previous_small() const { return previous_small_; }
  static constexpr std::uint32_t downscale_factor = 4;

 private:
  bool has_previous_hash_ = false;
  std::uint64_t previous_hash_ = 0;
  std::optional<RgbaFrame> previous_small_;
  std::uint64_t comparisons_ = 0;
  std::uint64_t hash_hits_ = 0;
};

// Nearest-neighbour shrink to (w/4, h/4), each at least 1.
RgbaFrame downscale_for_comparison(const RgbaFrame& image);
// Hellinger distance of the two images' 256-bin luminance histograms (1.0 when one is empty).
double histogram_distance(const RgbaFrame& previous, const RgbaFrame& next);

}  // namespace vistrel::screen
