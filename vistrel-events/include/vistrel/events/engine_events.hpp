#pragma once
// The event names that engine components publish on the bus. A client of the events WebSocket
// may publish any other name, but not these: a forged "meeting_started" or "workflow_event"
// would start pipe runs, and a forged "meeting_status_changed" would mislead every status client.
// A component that starts publishing a new name adds it here.
#include <span>
#include <string_view>

namespace vistrel::events {

// Exact names, in the order of the event vocabulary.
std::span<const std::string_view> engine_event_names();
// Names that begin with this are engine events too (one per pipe).
inline constexpr std::string_view kPipeCompletedPrefix = "pipe_completed:";

// True for a name listed above or one that begins with the pipe prefix.
bool is_engine_event_name(std::string_view name);

}  // namespace vistrel::events
