#include "vistrel/settings/ui_capture.hpp"

#include "vistrel/core/window_pattern.hpp"

namespace vistrel::settings {

std::uint8_t extraction_thread_priority_number(std::string_view text) noexcept {
  std::string lower(text);
  for (char& c : lower)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  if (lower == "normal") return 0;
  if (lower == "lowest") return 2;
  if (lower == "idle") return 3;
  return 1;
}

UiCaptureSettings ui_capture_settings(const RecordConfig& config, std::span<const std::string> extra_excluded_apps) {
  UiCaptureSettings out;
  out.excluded_apps.assign(kBuiltinExcludedApps.begin(), kBuiltinExcludedApps.end());
  for (const auto& app : extra_excluded_apps) out.excluded_apps.push_back(core::window_text_lower(app));

  for (const auto& pattern : config.ignored_windows) {
    // An entry that is no valid expression still filters as text below.
    if (auto re = core::Regex::compile(pattern)) out.window_expressions.push_back(std::move(*re));
  }
  out.ignored_windows = config.ignored_windows;
  out.included_windows = config.included_windows;

  out.record_keyboard_text = !config.disable_keyboard_capture;
  out.record_clipboard_contents = !config.disable_clipboard_capture;
  out.watch_clipboard = !config.disable_clipboard_capture || config.capture_on_clipboard.value_or(true);
  out.record_scroll = config.capture_scroll.value_or(false);
  out.pause_after_input_ms = config.pause_extraction_on_input_ms;
  out.prioritize_input_latency = config.prioritize_input_latency;
  out.extraction_thread_priority = extraction_thread_priority_number(config.extraction_thread_priority);
  return out;
}

}  // namespace vistrel::settings
