#pragma once
// What a restricted pipe run may call and see. The HTTP pipe layers read the rules; route
// handlers read the time range, days and privacy switch (through PipeRecordFilter).
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "vistrel/core/atomic_file.hpp"

namespace vistrel::core {
class JsonWriter;
}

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

// Allowed time of day, both ends included, minute granularity; a start later than the end
// runs past midnight.
struct TimeOfDayRange {
  std::uint32_t start_hour = 0;
  std::uint32_t start_minute = 0;
  std::uint32_t end_hour = 0;
  std::uint32_t end_minute = 0;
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
  friend bool operator==(const PipePermissions&, const PipePermissions&) = default;
};

// The `permissions` value of a pipe's front matter: a word ("reader", "writer", "admin",
// "none"), kept as written, or a rules record.
struct PermissionRulesConfig {
  std::vector<std::string> allow;
  std::vector<std::string> deny;
  std::optional<std::string> time;  // "H:M-H:M"
  std::optional<std::string> days;  // "mon, fri, sunday"
  friend bool operator==(const PermissionRulesConfig&, const PermissionRulesConfig&) = default;
};
struct PipePermissionsConfig {
  std::variant<std::string, PermissionRulesConfig> form{std::string("none")};
  static PipePermissionsConfig word(std::string w) { return {std::move(w)}; }
  static PipePermissionsConfig rules(PermissionRulesConfig r) { return {std::move(r)}; }
  friend bool operator==(const PipePermissionsConfig&, const PipePermissionsConfig&) = default;
};

// The endpoints the word "writer" adds to the default allowlist, in order.
inline constexpr std::string_view kWriterRules[] = {"POST /meetings/start", "POST /meetings/stop", "PUT /meetings/*",
                                                    "POST /meetings/merge", "POST /memories",      "PUT /memories/*",
                                                    "DELETE /memories/*"};

// The record of a pipe, without token and folder. Never fails. "none" (and an empty word) is
// unrestricted; an unknown word is taken as "reader" with a warning, so that a misspelt word
// does not leave a pipe unrestricted.
PipePermissions build_pipe_permissions(std::string_view pipe_name, const PipePermissionsConfig& config,
                                       bool privacy_filter);

// One allow or deny text: Api(M /p), App(a, b), Window(t), Content(ocr, audio), or "M /p".
// Zero or more rules; a text that does not parse gives none.
std::vector<PermissionRule> parse_permission_rule(std::string_view text);

// "H:M", hour <= 23, minute <= 59, each an unsigned decimal with an optional "+".
std::optional<std::pair<std::uint32_t, std::uint32_t>> parse_time_of_day(std::string_view text);

// True when the record limits anything: a rule, the default allowlist, a time range or days
// (the privacy switch alone does not count).
bool restricts(const PipePermissions& record) noexcept;

// The compact file form: members in field order, "pipe_token" and "pipe_dir" left out when absent.
void serialize_pipe_permissions(const PipePermissions& record, core::JsonWriter& writer);
std::string pipe_permissions_json(const PipePermissions& record);

inline constexpr std::string_view kPermissionsFileName = ".vistrel-permissions.json";
// `<dir>/.vistrel-permissions.json`, replaced whole and 0600 (it holds the run token).
std::optional<core::AtomicWriteError> write_pipe_permissions_file(const std::filesystem::path& dir,
                                                                  const PipePermissions& record);
// The record in `<dir>`; none when the file is missing or is not a JSON object. Missing or
// mistyped members take their defaults; `days` given as an object gives its keys.
std::optional<PipePermissions> read_pipe_permissions_file(const std::filesystem::path& dir);
std::optional<PipePermissions> parse_pipe_permissions_json(std::string_view text);

// "GET /search" -> {GET, /search}: split at the first space, both parts trimmed, the method
// upper-cased; nothing when either part is empty.
std::optional<ApiRule> split_method_path_rule(std::string_view text);

// Whole-path glob match, byte-wise and case-sensitive: "?" is one byte, "*" any run (also "/").
bool path_pattern_matches(std::string_view pattern, std::string_view path) noexcept;

// The method is "*" or equal to `upper_method`, and the pattern matches `path`.
bool api_rule_matches(const ApiRule& rule, std::string_view upper_method, std::string_view path) noexcept;

}  // namespace vistrel::pipes
