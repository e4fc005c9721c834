#pragma once
// Records of a tree walk: configuration, node records, snapshot and outcome.
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json_fwd.hpp>

namespace vistrel::a11y {

// Why a walk skipped a window.
enum class ExclusionReason : std::uint8_t {
  PrivateBrowsing = 0,
  ExcludedApp = 1,
  IgnoredWindow = 2,
  NotIncluded = 3,
  IgnoredUrl = 4,
};
// Values above 3 print as IgnoredUrl's text.
std::string_view exclusion_reason_text(ExclusionReason r);

// Answers true for a private window (application name as reported, title as read).
class PrivateWindowCheck {
 public:
  virtual ~PrivateWindowCheck() = default;
  virtual bool is_private(std::string_view app_name, std::string_view title) const = 0;
};
// The built-in predicate (title_looks_private), one shared instance.
std::shared_ptr<const PrivateWindowCheck> builtin_private_window_check();

struct MonitorBounds {
  double x = 0, y = 0, width = 0, height = 0;
};

struct TreeWalkerConfig {
  std::optional<std::uint64_t> max_nodes_override;
  std::vector<std::string> ignored_windows;
  std::vector<std::string> included_windows;
  std::chrono::nanoseconds walk_timeout{std::chrono::milliseconds(250)};
  std::chrono::nanoseconds line_budget_window{std::chrono::milliseconds(100)};
  std::optional<std::chrono::nanoseconds> walk_timeout_override;
  std::uint64_t max_depth = 30;
  std::uint64_t max_nodes = 5000;
  std::uint64_t max_text_bytes = 100000;
  MonitorBounds monitor_bounds;
  std::uint64_t max_lines_per_node = 20;
  std::uint64_t line_budget_max_calls = 400;
  float messaging_timeout = 0.25f;
  float line_split_factor = 1.5f;
  bool ignore_private_windows = true;
  bool line_budget_enabled = true;
  std::shared_ptr<const PrivateWindowCheck> private_window_check = builtin_private_window_check();
};

// Fractions 0..1 of the reference rectangle, origin top left.
struct AccessibilityNodeBounds {
  float left = 0, top = 0, width = 0, height = 0;
  friend bool operator==(const AccessibilityNodeBounds&, const AccessibilityNodeBounds&) = default;
};

struct AccessibilityLine {
  std::uint32_t char_start = 0;  // Unicode scalar values into the node's text
  std::uint32_t char_count = 0;
  AccessibilityNodeBounds bounds;
  friend bool operator==(const AccessibilityLine&, const AccessibilityLine&) = default;
};

struct AccessibilityNode {
  std::string role;
  std::string text;
  std::uint8_t depth = 0;
  std::optional<AccessibilityNodeBounds> bounds;
  std::optional<bool> on_screen;
  std::optional<std::vector<AccessibilityLine>> lines;
  std::optional<std::string> automation_id;
  std::optional<std::string> class_name;
  std::optional<std::string> value;
  std::optional<std::string> help_text;
  std::optional<std::string> url;
  std::optional<std::string> placeholder;
  std::optional<std::string> role_description;
  std::optional<std::string> subrole;
  std::optional<bool> is_enabled;
  std::optional<bool> is_focused;
  std::optional<bool> is_selected;
  std::optional<bool> is_expanded;
  std::optional<bool> is_password;
  std::optional<bool> is_keyboard_focusable;
  std::optional<std::string> accelerator_key;
  std::optional<std::string> access_key;
};

struct TreeSnapshot {
  std::string app_name;
  std::string window_name;
  std::string text;
  std::vector<AccessibilityNode> nodes;
  std::optional<std::string> browser_url;
  std::optional<std::string> document_path;
  std::chrono::nanoseconds walk_duration{0};
  std::uint64_t node_count = 0;
  std::uint64_t content_hash = 0;
  std::uint64_t simhash = 0;
  std::uint64_t max_depth_reached = 0;
  std::chrono::sys_time<std::chrono::nanoseconds> captured_at{};
  bool truncated = false;
  std::uint8_t truncation_reason = 0;  // 0 none, 1 time limit, 2 node limit
};

struct WalkFound {
  TreeSnapshot snapshot;
};
struct WalkSkipped {
  ExclusionReason reason = ExclusionReason::PrivateBrowsing;
};
struct WalkNotFound {};
using TreeWalkOutcome = std::variant<WalkFound, WalkSkipped, WalkNotFound>;

// Stored forms (field order as declared; absent optionals are null).
nlohmann::ordered_json to_json(const AccessibilityNodeBounds& b);
nlohmann::ordered_json to_json(const AccessibilityLine& l);
nlohmann::ordered_json to_json(const AccessibilityNode& n);
nlohmann::ordered_json nodes_to_json(const std::vector<AccessibilityNode>& nodes);
nlohmann::ordered_json to_json(const TreeSnapshot& s);
// {"Found": {...}} / {"Skipped": "<reason text>"} / "NotFound"
nlohmann::ordered_json to_json(const TreeWalkOutcome& o);

}  // namespace vistrel::a11y

template <>
struct fmt::formatter<vistrel::a11y::ExclusionReason> : fmt::formatter<std::string_view> {
  template <class Ctx>
  auto format(vistrel::a11y::ExclusionReason r, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(vistrel::a11y::exclusion_reason_text(r), ctx);
  }
};
