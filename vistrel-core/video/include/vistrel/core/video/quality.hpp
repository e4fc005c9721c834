#pragma once
// The video-quality setting as encoder parameters.
#include <cstdint>
#include <string_view>

namespace vistrel::core::video {

// One row per preset name, matched whole and case-sensitively; anything else takes the
// "balanced" row (CRF "23", JPEG 80).
// The x265 constant rate factor: "low" "32", "high" "18", "max" "14", anything else "23".
std::string_view video_quality_crf(std::string_view quality) noexcept;
// The JPEG quality of capture's snapshots: "low" 60, "high" 85, "max" 92, anything else 80.
std::uint8_t video_quality_jpeg(std::string_view quality) noexcept;
// The x265 preset: "max" "medium", "high" "fast", anything else "ultrafast".
std::string_view video_quality_preset(std::string_view quality) noexcept;

}  // namespace vistrel::core::video
