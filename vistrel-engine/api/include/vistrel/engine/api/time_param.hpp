#pragma once
// Parsers of parameter texts shared by the query readers, the body readers and the command line:
// instants ("2024-01-15T10:00:00Z", "now", "16h ago") and lenient booleans ("yes", "off").
#include <chrono>
#include <expected>
#include <string>
#include <string_view>

namespace vistrel::engine::routes::time {

using Instant = std::chrono::sys_time<std::chrono::nanoseconds>;

// A UTC instant, or the message "invalid time '<text>': expected ISO 8601 (...) or relative (...)".
// Tried in order: the untrimmed text as an RFC 3339 date-time (T, t or a space between date and
// time; Z, a numeric offset or "UTC" in any case), "now" in any case, then "<number><unit>"
// with an optional trailing "ago", counted back from now.
std::expected<Instant, std::string> parse_time_param(std::string_view text);
// The same with the current instant given (tests, and callers that read the clock once).
std::expected<Instant, std::string> parse_time_param(std::string_view text, Instant now);

// Only the date-time form (step 1 above); nullopt-like failure as an empty error.
std::expected<Instant, std::string> parse_rfc3339_lenient(std::string_view text);

std::string invalid_time_message(std::string_view text);

}  // namespace vistrel::engine::routes::time

namespace vistrel::engine::routes {

// Trimmed (Unicode white space) and ASCII-lowered: "true", "1", "yes", "on" are true; "false",
// "0", "no", "off" and "" are false; otherwise
// "expected one of true/false/1/0/yes/no/on/off, got `<trimmed lowered text>`".
std::expected<bool, std::string> parse_bool_param(std::string_view text);
// The same parser under the name the route helpers give it.
inline std::expected<bool, std::string> parse_bool_flag(std::string_view text) { return parse_bool_param(text); }

}  // namespace vistrel::engine::routes
