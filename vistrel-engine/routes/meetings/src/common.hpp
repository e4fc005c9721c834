#pragma once
// What the meeting handlers share: the clock, the not-found reply, the audio side's meeting flag,
// and the announcements that follow a meeting's end by any route.
#include <cstdint>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "vistrel/db/error.hpp"
#include "vistrel/db/time.hpp"
#include "vistrel/engine/api/response.hpp"
#include "vistrel/engine/server/app_state.hpp"
#include "vistrel/engine/server/http.hpp"

namespace vistrel::engine::routes::meetings {

using server::AppState;
using server::Request;
using server::Response;

// The current UTC time of the runtime's clock.
boost::asio::awaitable<db::UtcTime> utc_now();

// 404 {"error": "meeting not found: <error>"}.
api::ErrorPair meeting_not_found(const db::DbError& error);
Response meeting_not_found_reply(const db::DbError& error);
// 500 {"error": "<error>"}.
Response database_error_reply(const db::DbError& error);

// Raises or lowers the audio side's in-meeting flag; nothing without an audio manager or detector.
boost::asio::awaitable<void> set_in_meeting(const AppState& state, bool on);

// After the meeting `id` was closed: the slot let go of it (only while it holds `id`), the
// in-meeting flag lowered, the fresh status published and "meeting_ended" announced with `app`.
boost::asio::awaitable<void> announce_meeting_closed(std::shared_ptr<AppState> state, std::int64_t id,
                                                     const std::string& app);
// "detector_stop_tracking" {"app", "meeting_id"}, so the detector stops following it.
void tell_detector_stopped(std::int64_t id, const std::string& app);

// The whole follow-up of a closed meeting, for the routes that close the open one as a side
// effect (an edit of its end, a merge, a delete).
boost::asio::awaitable<void> close_out_meeting(std::shared_ptr<AppState> state, std::int64_t id,
                                               const std::string& app);

// The path id, or the path reader's 400.
std::expected<std::int64_t, Response> meeting_path_id(const Request& req);

}  // namespace vistrel::engine::routes::meetings
