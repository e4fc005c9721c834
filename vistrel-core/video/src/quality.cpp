#include "vistrel/core/video/quality.hpp"

namespace vistrel::core::video {

std::string_view video_quality_crf(std::string_view quality) noexcept {
  if (quality == "low") return "32";
  if (quality == "high") return "18";
  if (quality == "max") return "14";
  return "23";
}

std::string_view video_quality_preset(std::string_view quality) noexcept {
  if (quality == "max") return "medium";
  if (quality == "high") return "fast";
  return "ultrafast";
}

}  // namespace vistrel::core::video
