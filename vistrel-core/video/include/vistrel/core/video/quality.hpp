#pragma once
// The video-quality setting as encoder parameters.
#include <string_view>

namespace vistrel::core::video {

// The x265 constant rate factor: "low" "32", "high" "18", "max" "14", anything else "23".
std::string_view video_quality_crf(std::string_view quality) noexcept;
// The x265 preset: "max" "medium", "high" "fast", anything else "ultrafast".
std::string_view video_quality_preset(std::string_view quality) noexcept;

}  // namespace vistrel::core::video
