#pragma once
// Local-time rewriting of the UTC timestamps in JSON the engine sends (response bodies and
// WebSocket messages). Local time is the operating system's zone (TZ when set).
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace vistrel::engine::timezone {

// A string that is a UTC timestamp ("...Z", "...+00:00", or "YYYY-MM-DD HH:MM:SS[.f]") as local
// RFC 3339 with its offset; nothing for any other string.
std::optional<std::string> localize_timestamp_text(std::string_view s);
// Rewrites every string value in place (keys never change).
void localize_timestamps_in_value(nlohmann::json& v);
void localize_timestamps_in_value(nlohmann::ordered_json& v);
// Parses, rewrites and writes back compact with sorted keys; text that is not JSON comes back
// unchanged.
std::string localize_json_timestamps(std::string_view text);

}  // namespace vistrel::engine::timezone
