#pragma once
// The look inside running meeting applications: which running applications (and browser
// windows) are targets of which profile, the user's ignore terms, the accessibility walk of each
// target against its profile's rules, and the calendar check beside it. Discovery and scan block
// on accessibility calls: callers run them on the blocking pool.
#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "vistrel/db/time.hpp"
#include "vistrel/engine/meetings/detector/profiles.hpp"
#include "vistrel/engine/meetings/detector/signals.hpp"

namespace vistrel::a11y {
class AxPlatform;
}
namespace vistrel::runtime {
class Clock;
}

namespace vistrel::engine::meetings::detector {

struct MeetingScanTarget {
  MeetingScanTarget() = default;
  MeetingScanTarget(std::string app, std::optional<std::string> extra, std::uint64_t profile, std::int32_t pid)
      : app_name(std::move(app)), extra(std::move(extra)), profile_index(profile), pid(pid) {}
  std::string app_name;  // as the platform names it
  std::optional<std::string> extra;
  std::uint64_t profile_index = 0;
  std::int32_t pid = 0;
  bool operator==(const MeetingScanTarget&) const = default;
};

struct MeetingScanEntry {
  std::string app_name;
  std::vector<std::string> signals;  // distinct, in the order found
  std::uint64_t profile_index = 0;
  std::uint64_t signal_count = 0;
  bool in_call = false;
};

struct ScanLimits {
  std::uint32_t max_depth = 25;
  std::chrono::nanoseconds budget = std::chrono::seconds(5);  // per target, monotonic
};

// Browser names, matched as substrings of the folded application name, in this order.
std::span<const std::string_view> browser_names();
// Full lower-casing, then "-" and "_" as spaces: the screen layer names Linux applications by
// their X11 class ("Google-chrome", "Brave-browser").
std::string fold_app_name(std::string_view name);
// Whether the (folded) name is a web browser's.
bool is_browser_app(std::string_view app_name);

std::vector<MeetingScanTarget> discover_meeting_targets(a11y::AxPlatform& ax,
                                                        const std::vector<MeetingAppProfile>& profiles);
bool is_ignored_meeting_app(std::string_view app_name, const MeetingAppProfile& profile,
                            const std::vector<std::string>& ignored_terms);
// `clock` measures the budget (the monotonic side).
std::vector<MeetingScanEntry> scan_meeting_targets(a11y::AxPlatform& ax, runtime::Clock& clock,
                                                   const std::vector<MeetingScanTarget>& targets,
                                                   const std::vector<MeetingAppProfile>& profiles,
                                                   const ScanLimits& limits);

// Some event that is not all-day, whose start and end both parse, covers `now` (both ends
// included).
bool calendar_event_in_progress(const std::vector<CalendarEventSignal>& events, db::UtcTime now);
// The first such event.
const CalendarEventSignal* calendar_event_at(const std::vector<CalendarEventSignal>& events, db::UtcTime now);

}  // namespace vistrel::engine::meetings::detector
