#include "vistrel/events/engine_events.hpp"

#include <algorithm>
#include <array>

namespace vistrel::events {

namespace {
// "calendar_events" is missing on purpose: only clients publish it.
constexpr std::array<std::string_view, 20> kEngineEventNames = {
    "meeting_started",
    "meeting_ended",
    "meeting_status_changed",
    "detector_stop_tracking",
    "meeting_auto_end_requested",
    "meeting_streaming_session_started",
    "meeting_streaming_session_ended",
    "meeting_streaming_status_changed",
    "meeting_streaming_error",
    "meeting_transcript_delta",
    "meeting_transcript_final",
    "meeting_streaming_audio_stall",
    "meeting_streaming_transcript_stall",
    "audio_device_fallback_engaged",
    "audio_device_fallback_cleared",
    "monitor_topology_changed",
    "workflow_event",
    "power_profile_changed",
    "permission_lost",
    "permission_restored",
};
}  // namespace

std::span<const std::string_view> engine_event_names() { return kEngineEventNames; }

bool is_engine_event_name(std::string_view name) {
  if (name.starts_with(kPipeCompletedPrefix)) return true;
  return std::ranges::find(kEngineEventNames, name) != kEngineEventNames.end();
}

}  // namespace vistrel::events
