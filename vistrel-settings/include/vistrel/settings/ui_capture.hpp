#pragma once
// What the UI event recorder receives from the settings: the built-in exclusion of password
// managers and credential stores, the window filters and the capture switches.
#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "vistrel/core/regex.hpp"
#include "vistrel/settings/record_config.hpp"

namespace vistrel::settings {

// Stored with their capitals, in this order, ahead of any added names.
inline constexpr std::array<std::string_view, 7> kBuiltinExcludedApps{
    "1Password", "Bitwarden", "LastPass", "Dashlane", "KeePassXC", "Keychain Access", "Credential Manager"};

// extractionThreadPriority, ASCII lower-cased: "normal" 0; "below_normal", "below-normal",
// "belownormal" 1; "lowest" 2; "idle" 3; anything else 1.
std::uint8_t extraction_thread_priority_number(std::string_view text) noexcept;

struct UiCaptureSettings {
  std::vector<std::string> excluded_apps;       // the seven names, then the added ones lower-cased
  std::vector<core::Regex> window_expressions;  // ignored windows that compile, in order
  std::vector<std::string> ignored_windows;     // as written
  std::vector<std::string> included_windows;    // as written
  bool record_keyboard_text = false;            // not disableKeyboardCapture
  bool record_clipboard_contents = false;       // not disableClipboardCapture
  bool watch_clipboard = true;                  // clipboard recorded, or captureOnClipboard unset/true
  bool record_scroll = false;                   // captureScroll set to true
  std::uint64_t pause_after_input_ms = 150;
  bool prioritize_input_latency = false;
  std::uint8_t extraction_thread_priority = 1;
};

// Never fails. `extra_excluded_apps` are appended lower-cased (the start-up passes none).
UiCaptureSettings ui_capture_settings(const RecordConfig& config,
                                      std::span<const std::string> extra_excluded_apps = {});

}  // namespace vistrel::settings
