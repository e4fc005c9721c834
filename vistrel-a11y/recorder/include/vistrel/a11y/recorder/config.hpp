#pragma once
// The recorder's settings, copied by value into every recorder thread.
#include <cstddef>
#include <string>
#include <vector>

#include "vistrel/core/regex.hpp"
#include "vistrel/core/window_pattern.hpp"

namespace vistrel::settings {
struct UiCaptureSettings;
}

namespace vistrel::a11y::recorder {

// Backtracking bound for ignored-title expressions: a search that hits it counts as a match,
// so no user pattern can stall the input tap.
inline constexpr std::uint32_t kTitleRegexMatchLimit = 100'000;

struct UiRecorderConfig {
  std::vector<std::string> excluded_apps{"1Password", "Bitwarden",       "LastPass",          "Dashlane",
                                         "KeePassXC", "Keychain Access", "Credential Manager"};
  std::vector<core::Regex> ignored_title_regexes;
  std::vector<std::string> ignored_windows;
  std::vector<std::string> included_windows;
  std::vector<core::WindowPattern> ignored_windows_compiled;
  std::vector<core::WindowPattern> included_windows_compiled;
  double mouse_move_min_distance = 5.0;
  std::size_t channel_capacity = 10000;
  bool enabled = true;
  bool capture_clicks = true;
  bool capture_text = true;
  bool capture_keystrokes = false;
  bool capture_app_switch = true;
  bool capture_window_focus = true;
  bool capture_scroll = false;
  bool capture_clipboard = true;
  bool capture_clipboard_content = true;
  bool capture_click_context = true;
  bool capture_mouse_move = false;
  bool check_sensitive_fields = true;
  bool redact_passwords = true;
  bool skip_secure_input = true;
};

// A title expression compiled the way the recorder matches them (JIT, bounded).
std::expected<core::Regex, core::RegexError> compile_title_regex(std::string_view pattern);

// The start-up's configuration from the UI capture settings. Never fails; patterns that do not
// compile are left out of `ignored_title_regexes`. The window pattern lists are compiled once here.
UiRecorderConfig build_ui_recorder_config(const settings::UiCaptureSettings& settings);

}  // namespace vistrel::a11y::recorder
