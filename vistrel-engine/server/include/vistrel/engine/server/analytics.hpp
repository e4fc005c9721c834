#pragma once
// The analytics switch and sink every event of the engine goes through: the server's usage and
// health reports and the events of route handlers.
#include <functional>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace vistrel::engine::analytics {

// Where events go once analytics are on (the telemetry client, or a recorder in tests).
using EventSink = std::function<void(std::string_view name, const nlohmann::json& properties)>;
void set_enabled(bool on);  // off by default: every event is dropped at once
bool enabled();
void set_sink(EventSink sink);
// Hands the event over without waiting; dropped when off or without a sink.
void capture_event(std::string_view name, nlohmann::json properties);

}  // namespace vistrel::engine::analytics
