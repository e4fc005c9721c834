// The meeting status: computed from the manual slot and the table, loaded for the routes,
// published on the bus and served to /ws/meeting-status.
#include <nlohmann/json.hpp>

#include "vistrel/db/manager.hpp"
#include "vistrel/db/records.hpp"
#include "vistrel/engine/meetings/meetings.hpp"
#include "vistrel/engine/server/app_state.hpp"
#include "vistrel/engine/server/meeting_state.hpp"
#include "vistrel/events/events_manager.hpp"
#include "vistrel/runtime/error_kit.hpp"
#include "vistrel/runtime/log.hpp"

#include "debug_text.hpp"

namespace vistrel::engine::meetings {

namespace asio = boost::asio;

namespace {

constexpr std::string_view kTarget = "vistrel_engine::meetings";

api::MeetingStatusResponse status_of(const db::MeetingRecord& m, bool manual) {
  api::MeetingStatusResponse s;
  s.active = true;
  s.manual = manual;
  s.manual_active = manual;
  s.active_meeting_id = m.id;
  s.stoppable_meeting_id = m.id;
  s.meeting_app = m.meeting_app;
  s.detection_source = m.detection_source;
  return s;
}

}  // namespace

asio::awaitable<std::expected<api::MeetingStatusResponse, std::string>> compute_meeting_status(
    std::shared_ptr<db::DatabaseManager> db, std::shared_ptr<MeetingStateSlot> slot,
    std::function<void()> after_slot_check) {
  if (!db) co_return std::unexpected(db::DbError::pool_closed().to_string());
  // Copied out at once: no database work under the slot's lock.
  const std::optional<std::int64_t> manual = slot ? slot->read() : std::nullopt;
  if (manual) {
    auto held = co_await db->get_active_meeting_by_id(*manual);
    if (!held) co_return std::unexpected(held.error().to_string());
    if (*held) co_return status_of(**held, true);
    if (after_slot_check) after_slot_check();
    // Ended, merged away or deleted; a start that wrote another id meanwhile keeps it.
    slot->compare_and_empty(*manual);
  }
  auto open = co_await db->get_most_recent_active_meeting();
  if (!open) co_return std::unexpected(open.error().to_string());
  if (*open) co_return status_of(**open, false);
  co_return api::MeetingStatusResponse{};
}

asio::awaitable<api::HandlerResult<api::MeetingStatusResponse>> load_meeting_status(
    std::shared_ptr<server::AppState> state) {
  if (!state) co_return std::unexpected(api::error_pair_with_status(500, "server state missing"));
  auto status = co_await compute_meeting_status(state->db, state->meeting_state);
  if (!status) co_return std::unexpected(api::error_pair_with_status(500, std::move(status.error())));
  co_return std::move(*status);
}

nlohmann::json meeting_status_payload(const api::MeetingStatusResponse& s) {
  auto opt_id = [](const std::optional<std::int64_t>& v) { return v ? nlohmann::json(*v) : nlohmann::json(nullptr); };
  auto opt_text = [](const std::optional<std::string>& v) { return v ? nlohmann::json(*v) : nlohmann::json(nullptr); };
  nlohmann::json j = nlohmann::json::object();
  j["active"] = s.active;
  j["manual"] = s.manual;
  j["manualActive"] = s.manual_active;
  j["activeMeetingId"] = opt_id(s.active_meeting_id);
  j["stoppableMeetingId"] = opt_id(s.stoppable_meeting_id);
  j["meetingApp"] = opt_text(s.meeting_app);
  j["detectionSource"] = opt_text(s.detection_source);
  return j;
}

void publish_meeting_status(const api::MeetingStatusResponse& s) {
  log::info(kTarget, "meeting_status_changed: active={}, manual={}, active_id={}, app={}, source={}", s.active,
            s.manual, detail::debug_opt(s.active_meeting_id), detail::debug_opt(s.meeting_app),
            detail::debug_opt(s.detection_source));
  auto sent = events::send_event(kMeetingStatusChangedEvent, meeting_status_payload(s));
  if (!sent) log::warn(kTarget, "failed to emit meeting_status_changed event: {}", sent.error().to_string());
}

asio::awaitable<std::expected<api::MeetingStatusResponse, std::string>> meeting_status_source(
    std::shared_ptr<server::AppState> state) {
  if (!state) co_return std::unexpected(std::string("server state missing"));
  co_return co_await compute_meeting_status(state->db, state->meeting_state);
}

}  // namespace vistrel::engine::meetings
