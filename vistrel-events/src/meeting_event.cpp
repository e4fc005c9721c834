#include "vistrel/events/meeting_event.hpp"

#include <stdexcept>

namespace vistrel::events {

void from_json(const nlohmann::ordered_json&, MeetingEventData&) { throw std::runtime_error("not built yet"); }
void from_json(const nlohmann::json&, MeetingEventData&) { throw std::runtime_error("not built yet"); }
void to_json(nlohmann::ordered_json&, const MeetingEventData&) {}

}  // namespace vistrel::events
