#pragma once
// The window list: the frontmost window scan with its skip sets, and the windows a capture
// must leave out under the user's window filters.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "vistrel/core/window_pattern.hpp"
#include "vistrel/sck_capture/platform.hpp"

namespace vistrel::screen {

using SkipSet = std::unordered_set<std::string_view>;
const SkipSet& skipped_window_titles();  // 26 exact titles
const SkipSet& skipped_window_owners();  // 14 exact owner names
bool str_set_contains(const SkipSet& set, std::string_view text);
inline constexpr std::array<std::string_view, 2> lock_screen_owners = {"loginwindow", "logonui"};

struct ScanWindow {
  std::int32_t owner_pid = 0;
  std::int32_t layer = 0;
  std::int32_t x = 0, y = 0;
  std::uint32_t width = 0, height = 0;
  std::string owner_name;
  std::string title;
};
// Nothing for a window without a pid or without a bounds dictionary.
std::optional<ScanWindow> read_scan_window(const sck_capture::WindowDict& entry);
// Whether the scan takes this window as the frontmost one.
bool scan_window_qualifies(const ScanWindow& w);

struct FrontmostApp {
  std::optional<std::int32_t> pid;
  std::optional<std::string> name;
};
FrontmostApp frontmost_window_scan();

struct WindowFilters {
  std::vector<core::WindowPattern> ignored_patterns;
  std::vector<core::WindowPattern> included_patterns;
  std::vector<std::string> ignored_url_keys;  // lowercased entries
};

WindowFilters window_filter_new(const std::vector<std::string>& ignored_windows,
                                const std::vector<std::string>& included_windows,
                                const std::vector<std::string>& ignored_urls);

// The ignored-URL key of an entry: trailing ".com", ".net", ".org", ".bank" removed in that order.
std::string url_key(std::string_view lowered_entry);
// Whether a (lowercased) title hits one of the ignored-URL entries.
bool title_hits_ignored_url(const std::vector<std::string>& ignored_url_keys, std::string_view lowered_title);

// Window ids to leave out of a capture, in window-list order.
std::vector<std::uint32_t> windows_to_exclude(const WindowFilters& filters);

}  // namespace vistrel::screen
