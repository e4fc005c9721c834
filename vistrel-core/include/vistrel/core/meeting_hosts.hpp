#pragma once
// Web hosts of the meeting services that more than one component recognises (meeting-app
// detection, meeting links in calendar events). Bare host names: no scheme, no trailing slash.
#include <string_view>

namespace vistrel::core::meeting_hosts {

inline constexpr std::string_view kGoogleMeet = "meet.google.com";
inline constexpr std::string_view kZoom = "zoom.us";
inline constexpr std::string_view kTeams = "teams.microsoft.com";
inline constexpr std::string_view kTeamsConsumer = "teams.live.com";
inline constexpr std::string_view kWebex = "webex.com";

}  // namespace vistrel::core::meeting_hosts
