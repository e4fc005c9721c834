#pragma once
// User window patterns ("text" or "App::Title"): case-insensitive "contains" tests on the
// application name and the window title, shared by every component that honours the
// ignored-window and included-window settings.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vistrel::core {

struct WindowPattern {
  std::string text;                // lower case; sought in the title (and in the app name when `app` is absent)
  std::optional<std::string> app;  // lower case, never empty when present
  friend bool operator==(const WindowPattern&, const WindowPattern&) = default;
};

// Trims, splits at the first "::", lower-cases; drops empty entries. Keeps input order.
std::vector<WindowPattern> compile_window_patterns(const std::vector<std::string>& texts);

// `app` and `title` are expected lower-cased (window_text_lower); an absent title is "".
bool window_matches_any_pattern(const std::vector<WindowPattern>& patterns, std::string_view app,
                                std::string_view title);
bool window_passes_include_patterns(const std::vector<WindowPattern>& patterns, std::string_view app,
                                    std::string_view title);

// Full Unicode lower-casing (locale independent), as the patterns and their callers use it.
std::string window_text_lower(std::string_view text);
// Trims Unicode White_Space at both ends.
std::string_view trim_unicode_whitespace(std::string_view text);

}  // namespace vistrel::core
