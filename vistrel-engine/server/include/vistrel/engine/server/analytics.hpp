#pragma once
// The analytics switch and sink every event of the engine goes through: the server's usage and
// health reports and the events of route handlers.
#include <functional>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace vistrel::engine::analytics {

// Where events go once analytics are on (the ingest sender, or a recorder in tests). It is called
// on the reporting thread and takes the properties over: it must not block.
using EventSink = std::function<void(std::string_view name, nlohmann::json&& properties)>;
// The process-wide telemetry switch (`events::ANALYTICS_ENABLED`); off by default, every event
// dropped at once.
void set_enabled(bool on);
bool enabled();
void set_sink(EventSink sink);
// Hands the event over without waiting; dropped when off or without a sink.
void capture_event(std::string_view name, nlohmann::json properties);

}  // namespace vistrel::engine::analytics
