#pragma once
// What a restricted pipe run may call and see. The HTTP pipe layers read the rules; route
// handlers read the time range, days and privacy switch.
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace vistrel::pipes {

struct ApiRule {
  std::string method;  // upper case, or "*" for any method
  std::string path;    // pattern: "?" one byte, "*" any run of bytes
  friend bool operator==(const ApiRule&, const ApiRule&) = default;
};
struct AppRule {
  std::string value;  // lower case
  friend bool operator==(const AppRule&, const AppRule&) = default;
};
struct WindowRule {
  std::string value;  // as written
  friend bool operator==(const WindowRule&, const WindowRule&) = default;
};
struct ContentRule {
  std::string value;  // "audio", "ocr", "input", "accessibility"
  friend bool operator==(const ContentRule&, const ContentRule&) = default;
};

using PermissionRule = std::variant<ApiRule, AppRule, WindowRule, ContentRule>;

// "api", "app", "window", "content".
std::string_view permission_rule_type(const PermissionRule& rule) noexcept;

struct TimeOfDayRange {
  std::string start;  // "HH:MM"
  std::string end;
  friend bool operator==(const TimeOfDayRange&, const TimeOfDayRange&) = default;
};

struct PipePermissions {
  std::string pipe_name;
  std::vector<PermissionRule> allow_rules;
  std::vector<PermissionRule> deny_rules;
  bool use_default_allowlist = false;
  std::optional<TimeOfDayRange> time_range;
  std::optional<std::set<std::uint8_t>> days;  // 0 = Monday .. 6 = Sunday
  std::optional<std::string> pipe_token;
  std::optional<std::string> pipe_dir;
  bool privacy_filter = false;
};

// "GET /search" -> {GET, /search}: split at the first space, both parts trimmed, the method
// upper-cased; nothing when either part is empty.
std::optional<ApiRule> split_method_path_rule(std::string_view text);

// Whole-path glob match, byte-wise and case-sensitive: "?" is one byte, "*" any run (also "/").
bool path_pattern_matches(std::string_view pattern, std::string_view path) noexcept;

// The method is "*" or equal to `upper_method`, and the pattern matches `path`.
bool api_rule_matches(const ApiRule& rule, std::string_view upper_method, std::string_view path) noexcept;

}  // namespace vistrel::pipes
