#include "vistrel/core/video/quality.hpp"

#include <array>

namespace vistrel::core::video {

namespace {

struct Preset {
  std::string_view name;
  std::string_view crf;
  std::uint8_t jpeg;
  std::string_view x265_preset;
};

constexpr std::array<Preset, 3> kPresets{{
    {"low", "32", 60, "ultrafast"},
    {"high", "18", 85, "fast"},
    {"max", "14", 92, "medium"},
}};
constexpr Preset kBalanced{"balanced", "23", 80, "ultrafast"};

const Preset& preset_for(std::string_view quality) noexcept {
  for (const Preset& p : kPresets) {
    if (p.name == quality) return p;
  }
  return kBalanced;
}

}  // namespace

std::string_view video_quality_crf(std::string_view quality) noexcept { return preset_for(quality).crf; }
std::uint8_t video_quality_jpeg(std::string_view quality) noexcept { return preset_for(quality).jpeg; }
std::string_view video_quality_preset(std::string_view quality) noexcept { return preset_for(quality).x265_preset; }

}  // namespace vistrel::core::video
