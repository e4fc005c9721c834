#include "common.hpp"

#include <boost/asio/this_coro.hpp>
#include <nlohmann/json.hpp>

#include "vistrel/audio/audio_manager/manager.hpp"
#include "vistrel/engine/api/query.hpp"
#include "vistrel/engine/meetings/meetings.hpp"
#include "vistrel/engine/server/meeting_state.hpp"
#include "vistrel/events/events_manager.hpp"
#include "vistrel/runtime/clock.hpp"
#include "vistrel/runtime/log.hpp"

namespace vistrel::engine::routes::meetings {

namespace {
constexpr std::string_view kTarget = "vistrel_engine::routes::meetings";
constexpr std::string_view kDetectorStopEvent = "detector_stop_tracking";
}  // namespace

boost::asio::awaitable<db::UtcTime> utc_now() {
  auto ex = co_await boost::asio::this_coro::executor;
  co_return std::chrono::time_point_cast<std::chrono::nanoseconds>(runtime::clock_for(ex).system_now());
}

api::ErrorPair meeting_not_found(const db::DbError& error) {
  return api::error_pair_with_status(404, "meeting not found: " + error.to_string());
}
Response meeting_not_found_reply(const db::DbError& error) {
  return api::error_pair_into_response(meeting_not_found(error));
}
Response database_error_reply(const db::DbError& error) { return api::error_json_500(error.to_string()); }

boost::asio::awaitable<void> set_in_meeting(const AppState& state, bool on) {
  if (!state.audio_manager) co_return;
  auto detector = co_await state.audio_manager->meeting_detector();
  if (detector) detector->manual_meeting.store(on);
}

boost::asio::awaitable<void> announce_meeting_closed(std::shared_ptr<AppState> state, std::int64_t id,
                                                     const std::string& app) {
  if (state->meeting_state) state->meeting_state->compare_and_empty(id);
  co_await set_in_meeting(*state, false);
  auto status = co_await engine::meetings::load_meeting_status(state);
  if (status) engine::meetings::publish_meeting_status(*status);
  const db::UtcTime now = co_await utc_now();
  engine::meetings::publish_lifecycle(engine::meetings::LifecycleAnnouncement::ended(id, app, now));
}

void tell_detector_stopped(std::int64_t id, const std::string& app) {
  nlohmann::ordered_json data = nlohmann::ordered_json::object();
  data["app"] = app;
  data["meeting_id"] = id;
  if (auto sent = events::send_event(kDetectorStopEvent, data); !sent)
    log::warn(kTarget, "failed to emit detector_stop_tracking event for meeting {}: {}", id, sent.error().to_string());
}

boost::asio::awaitable<void> close_out_meeting(std::shared_ptr<AppState> state, std::int64_t id,
                                               const std::string& app) {
  co_await announce_meeting_closed(state, id, app);
  tell_detector_stopped(id, app);
}

std::expected<std::int64_t, Response> meeting_path_id(const Request& req) { return api::read_path_i64(req, "id"); }

}  // namespace vistrel::engine::routes::meetings
