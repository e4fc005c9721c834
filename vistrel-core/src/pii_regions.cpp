#include "vistrel/core/pii_regions.hpp"

#include <charconv>
#include <cmath>
#include <limits>
#include <optional>

#include "vistrel/core/pii_removal.hpp"

namespace vistrel::core {

namespace {

std::optional<double> number_field(const OcrWordFields& w, const char* name) {
  auto it = w.find(name);
  if (it == w.end()) return std::nullopt;
  const std::string& s = it->second;
  double v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc{} || p != s.data() + s.size() || s.empty()) return std::nullopt;
  return v;
}

std::uint32_t to_u32(double v) {
  if (std::isnan(v) || v <= 0) return 0;
  if (v >= static_cast<double>(std::numeric_limits<std::uint32_t>::max()))
    return std::numeric_limits<std::uint32_t>::max();
  return static_cast<std::uint32_t>(v);
}

std::uint32_t sat_add(std::uint32_t a, std::uint32_t b) {
  std::uint64_t s = std::uint64_t{a} + b;
  return s > std::numeric_limits<std::uint32_t>::max() ? std::numeric_limits<std::uint32_t>::max()
                                                       : static_cast<std::uint32_t>(s);
}

}  // namespace

std::vector<PiiRegion> find_pii_regions(std::span<const OcrWordFields> words, std::uint32_t image_width,
                                        std::uint32_t image_height) {
  std::vector<PiiRegion> out;
  const auto table = pii_removal::pii_regex_table();
  for (const auto& word : words) {
    auto text = word.find("text");
    if (word.empty() || text == word.end()) continue;
    const pii_removal::PiiPattern* hit = nullptr;
    for (const auto& p : table) {
      if (p.matches(text->second)) {
        hit = &p;
        break;
      }
    }
    if (!hit) continue;
    auto left = number_field(word, "left");
    auto top = number_field(word, "top");
    auto width = number_field(word, "width");
    auto height = number_field(word, "height");
    if (!left || !top || !width || !height) continue;
    double x, y, w, h;
    if (*left <= 1.0 && *top <= 1.0 && *width <= 1.0 && *height <= 1.0) {
      x = *left * image_width;
      y = *top * image_height;  // stored "top" runs from the upper edge
      w = *width * image_width;
      h = *height * image_height;
    } else {
      x = *left;
      y = *top;
      w = *width;
      h = *height;
    }
    std::uint32_t ux = to_u32(x), uy = to_u32(y), uw = to_u32(w), uh = to_u32(h);
    std::uint32_t x0 = ux < 5 ? 0 : ux - 5;
    std::uint32_t y0 = uy < 5 ? 0 : uy - 5;
    std::uint32_t room_w = x0 >= image_width ? 0 : image_width - x0;
    std::uint32_t room_h = y0 >= image_height ? 0 : image_height - y0;
    out.push_back(PiiRegion{std::string(hit->label), x0, y0, std::min(room_w, sat_add(uw, 10)),
                            std::min(room_h, sat_add(uh, 10))});
  }
  return out;
}

}  // namespace vistrel::core
