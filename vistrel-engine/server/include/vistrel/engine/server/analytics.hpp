#pragma once
// The analytics switch and sink every event of the engine goes through: the server's usage and
// health reports and the events of route handlers.
#include <functional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "vistrel/core/env_reader.hpp"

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

// The installation's pseudonymous id: the first of VISTREL_ANALYTICS_ID, VISTREL_SUPPORT_ID and
// VISTREL_TELEMETRY_ID that is set and not blank (trimmed), else a random v4 UUID. Made once per
// process by the first caller (and logged then), never changed afterwards.
const std::string& analytics_distinct_id();
// The same choice over `env` (a fresh UUID each call when none is set).
std::string make_distinct_id(const core::EnvReader& env);

}  // namespace vistrel::engine::analytics
