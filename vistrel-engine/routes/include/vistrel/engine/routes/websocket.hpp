#pragma once
// The WebSocket streams of the local API: /ws/events (the event bus both ways), /ws/health and
// /ws/metrics (periodic reports), /ws/meeting-status (the meeting status and its changes).
// Every connection holds one of the 100 slots of streaming.hpp until all of its tasks have ended.
#include <cstddef>
#include <expected>
#include <functional>
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "vistrel/engine/api/records.hpp"
#include "vistrel/engine/routes/health.hpp"
#include "vistrel/engine/server/api_router.hpp"
#include "vistrel/engine/server/http.hpp"

namespace vistrel::engine::routes::websocket {

// Largest client message on every stream; a larger one closes the connection with 1009. (The
// bus keeps its last 16,384 events, so the facility's 16 MiB default could pin far too much.)
inline constexpr std::size_t kClientMessageLimit = 1024 * 1024;

inline constexpr std::chrono::seconds kEventsPingAfter{1};
inline constexpr std::chrono::seconds kHealthPeriod{5};
inline constexpr std::chrono::milliseconds kMetricsPeriod{500};
inline constexpr std::chrono::seconds kMeetingPingAfter{15};

// The current meeting status, as the meetings component builds it.
using MeetingStatusSource =
    std::function<boost::asio::awaitable<std::expected<api::MeetingStatusResponse, std::string>>(
        std::shared_ptr<server::AppState>)>;
// Installs the process-wide source (the meetings component does; an empty function removes it).
void set_meeting_status_source(MeetingStatusSource source);
// The installed source's answer; an error while none is installed.
boost::asio::awaitable<std::expected<api::MeetingStatusResponse, std::string>> build_meeting_status(
    std::shared_ptr<server::AppState> state);

// The /ws/metrics message for `state` (absent metrics read as zeros).
std::string metrics_message(const server::AppState& state);
// An event as the stream writes it: {"name":…,"data":…}, generic keys sorted; unless `images`,
// the "image" member of an "ocr_result" or "ui_frame" object goes.
std::string event_message(std::string_view name, const api::JsonValue& data, bool images);

server::Handler events_ws_handler();
server::Handler health_ws_handler(health::HealthInputs inputs = {});
server::Handler metrics_ws_handler();
server::Handler meeting_status_ws_handler();

// The four handlers under their route-table keys.
void add_websocket_handlers(server::HandlerRegistry& handlers, const health::HealthInputs& health = {});

}  // namespace vistrel::engine::routes::websocket
