#pragma once
// Node records: geometry normalised to the monitor, text by role, and the visual lines of
// long text blocks measured through "AXLineForIndex" / "AXBoundsForRange".
#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vistrel/a11y/platform/platform.hpp"
#include "vistrel/a11y/tree/types.hpp"

namespace vistrel::runtime {
class Clock;
}

namespace vistrel::a11y {

// Roles that get `url`, `placeholder` and the four state flags.
inline constexpr std::array<std::string_view, 12> INTERACTIVE_ROLES = {
    "AXTab",      "AXLink",      "AXButton",     "AXTextArea",    "AXComboBox",    "AXCheckBox",
    "AXMenuItem", "AXTextField", "AXMenuButton", "AXRadioButton", "AXPopUpButton", "AXDisclosureTriangle",
};
bool is_interactive_role(std::string_view role);

// The rectangle bounds are fractions of: the monitor when it has an area, else the window.
std::optional<AxRect> reference_rect(const MonitorBounds& monitor, const AxRect& window);
// Normalised bounds, or nothing when the rectangle lies too far outside (or is not finite).
std::optional<AccessibilityNodeBounds> normalise_bounds(const AxRect& frame, const AxRect& reference);
// Whether `frame` overlaps the window; absent without a window rectangle.
std::optional<bool> overlaps_window(const AxRect& frame, const AxRect& window);

// UTF-16 length of UTF-8 text, and the character index of a UTF-16 offset (nothing when the
// offset splits a surrogate pair or lies beyond the end).
std::size_t utf16_length(std::string_view text);
std::size_t char_count(std::string_view text);
std::optional<std::size_t> utf16_to_char_index(std::string_view text, std::size_t utf16_offset);

// The line geometry budget of one walk.
struct LineBudget {
  std::uint64_t max_calls = 0;
  std::chrono::steady_clock::time_point deadline{};
  std::uint64_t calls = 0;
  // Spends one call; false when the calls or the time window are used up.
  bool take(std::chrono::steady_clock::time_point now);
};

struct LineContext {
  AxPlatform* ax = nullptr;
  runtime::Clock* clock = nullptr;
  std::optional<LineBudget>* budget = nullptr;  // absent: lines are not measured
  AxRect reference{};                           // the reference rectangle of node bounds
  std::uint64_t max_lines_per_node = 0;
  float line_split_factor = 1.0f;
};

std::optional<std::vector<AccessibilityLine>> compute_lines(LineContext& ctx, const AxElement& element,
                                                            std::string_view text,
                                                            const std::optional<AccessibilityNodeBounds>& bounds,
                                                            std::optional<bool> on_screen);

// "AXLineForIndex" / "AXBoundsForRange" with the once-per-process failure warning.
std::optional<std::int64_t> line_for_index(AxPlatform& ax, const AxElement& e, std::int64_t index);
std::optional<AxRect> bounds_for_range(AxPlatform& ax, const AxElement& e, std::int64_t start, std::int64_t length);
// For tests: re-arms the once-per-process warning.
void reset_line_failure_warning_for_tests();

}  // namespace vistrel::a11y
