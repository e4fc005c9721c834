#pragma once
// The work-hours schedule: every 30 s the local weekday and "HH:MM" are compared with the rules,
// byte-wise (the start minute inside, the end minute outside), and the two process-wide flags
// set: SCHEDULE_PAUSED (no screen capture) and SCHEDULE_AUDIO_PAUSED (no audio). A rule's mode
// says what its window allows ("all", "audio_only", "screen_only"); overlapping windows unite.
#include <string>
#include <string_view>
#include <vector>

#include "vistrel/runtime/broadcast.hpp"
#include "vistrel/runtime/task.hpp"
#include "vistrel/settings/recording_settings.hpp"

namespace vistrel::engine::monitors {

// The message of the engine's shutdown broadcast.
struct Shutdown {};
using ShutdownRx = runtime::broadcast::Receiver<Shutdown>;

inline constexpr std::chrono::seconds kScheduleInterval{30};

struct ScheduleVerdict {
  bool inside = false;  // some window holds now
  bool screen_paused = true;
  bool audio_paused = true;
  bool operator==(const ScheduleVerdict&) const = default;
};

// `day`: 0 = Monday .. 6 = Sunday; `now`: "HH:MM".
ScheduleVerdict evaluate_schedule(const std::vector<settings::ScheduleRule>& rules, int day, std::string_view now);
// One text per rule that matches no minute of the week: a day above 6, an end not after the
// start, a time that does not order as "HH:MM" does.
std::vector<std::string> schedule_rule_warnings(const std::vector<settings::ScheduleRule>& rules);

// Evaluates at once, then every 30 s on the runtime's clock, until anything arrives on
// `shutdown` (a message, the channel closing, a lag). Runs on the current runtime.
runtime::JoinHandle<void> start_schedule_monitor(std::vector<settings::ScheduleRule> rules, ShutdownRx shutdown);

}  // namespace vistrel::engine::monitors
