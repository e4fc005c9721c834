// GET /meetings/status, POST /meetings/start and POST /meetings/stop.
#include <fmt/format.h>

#include "vistrel/db/manager.hpp"
#include "vistrel/db/meetings.hpp"
#include "vistrel/db/text.hpp"
#include "vistrel/engine/api/body.hpp"
#include "vistrel/engine/api/records.hpp"
#include "vistrel/engine/meetings/meeting_telemetry.hpp"
#include "vistrel/engine/meetings/meetings.hpp"
#include "vistrel/engine/server/meeting_state.hpp"
#include "vistrel/runtime/log.hpp"

#include "common.hpp"
#include "handlers.hpp"

namespace vistrel::engine::routes::meetings {

namespace {

namespace em = engine::meetings;

constexpr std::string_view kTarget = "vistrel_engine::routes::meetings";
constexpr std::string_view kAnotherActive = "another meeting is already active";

bool is_blank(const std::optional<std::string>& text) { return !text || db::trim_white_space(*text).empty(); }

std::string debug_opt(const std::optional<std::string>& v) { return v ? fmt::format("Some(\"{}\")", *v) : "None"; }

// The request's title and attendees where the stored ones may take them (idempotent start: only
// into blank fields; adoption: over anything). Request texts go in unchanged.
db::MeetingUpdate fill_in(const api::StartMeetingRequest& body, const db::MeetingRecord* stored) {
  db::MeetingUpdate u;
  if (!is_blank(body.title) && (!stored || is_blank(stored->title))) u.title = body.title;
  if (!is_blank(body.attendees) && (!stored || is_blank(stored->attendees))) u.attendees = body.attendees;
  return u;
}

}  // namespace

boost::asio::awaitable<Response> meeting_status_handler(Request req) {
  auto state = req.state<AppState>();
  auto status = co_await em::load_meeting_status(state);
  co_return api::record_into_response(status);
}

boost::asio::awaitable<Response> start_meeting_handler(Request req) {
  auto state = req.state<AppState>();
  auto body = co_await api::read_json_body<api::StartMeetingRequest>(req);
  if (!body) co_return body.error().into_response();
  const std::string app = body->app.value_or("manual");

  auto status = co_await em::load_meeting_status(state);
  if (!status) co_return api::error_pair_into_response(status.error());

  std::int64_t id = 0;
  if (body->id) {
    // Reopen an ended meeting, or take over the open one by its id.
    const std::int64_t wanted = *body->id;
    if (status->active && status->active_meeting_id != wanted) co_return api::error_json_400(kAnotherActive);
    auto meeting = co_await state->db->get_meeting_by_id(wanted);
    if (!meeting) co_return meeting_not_found_reply(meeting.error());
    if (status->active_meeting_id != wanted) {
      auto reopened = co_await state->db->reopen_meeting(wanted);
      if (!reopened) co_return database_error_reply(reopened.error());
    }
    id = wanted;
  } else if (status->active && status->manual_active) {
    // The user's own meeting runs already: only blank fields take the request's texts.
    id = status->active_meeting_id.value_or(0);
    auto meeting = co_await state->db->get_meeting_by_id(id);
    if (!meeting) co_return meeting_not_found_reply(meeting.error());
    auto update = fill_in(*body, &*meeting);
    if (update.title || update.attendees) {
      auto done = co_await state->db->update_meeting(id, std::move(update));
      if (!done) log::warn(kTarget, "start_meeting: idempotent enrich failed for {}: {}", id, done.error().to_string());
    }
  } else if (status->active) {
    // A detected meeting runs: the user takes it over, keeping its detection source.
    id = status->active_meeting_id.value_or(0);
    auto update = fill_in(*body, nullptr);
    if (update.title || update.attendees) {
      auto done = co_await state->db->update_meeting(id, std::move(update));
      if (!done) log::warn(kTarget, "start_meeting: adoption enrich failed for {}: {}", id, done.error().to_string());
    }
    log::info(kTarget, "start_meeting: adopting active auto-detected meeting (id={}, app={})", id,
              debug_opt(status->meeting_app));
  } else {
    const db::UtcTime now = co_await utc_now();
    db::NewMeeting meeting(app, body->title, body->attendees, "manual", now);
    auto inserted = co_await state->db->insert_meeting(std::move(meeting));
    if (!inserted) {
      const std::string text = inserted.error().to_string();
      if (text.find("UNIQUE constraint failed") != std::string::npos &&
          text.find("idx_meetings_single_open") != std::string::npos)
        co_return api::error_json_with_status(409, std::string(kAnotherActive));
      co_return api::error_json_500(text);
    }
    id = *inserted;
  }

  if (state->meeting_state) state->meeting_state->write(id);
  co_await set_in_meeting(*state, true);
  if (auto fresh = co_await em::load_meeting_status(state)) em::publish_meeting_status(*fresh);

  auto meeting = co_await state->db->get_meeting_by_id(id);
  if (!meeting) co_return meeting_not_found_reply(meeting.error());
  em::capture_meeting_detection_decision(*meeting, "manual_start");
  em::capture_meeting_detection_feedback("manual_start", "manual_start_possible_missed_detection", {*meeting});
  const db::UtcTime now = co_await utc_now();
  const std::string source = body->id ? std::string("manual") : meeting->detection_source;
  em::publish_lifecycle(em::LifecycleAnnouncement::started(*meeting, source, now));
  co_return api::meeting_into_response(*meeting);
}

boost::asio::awaitable<Response> stop_meeting_handler(Request req) {
  auto state = req.state<AppState>();
  auto body = co_await api::read_json_body<api::StopMeetingRequest>(req);
  if (!body) co_return body.error().into_response();

  auto status = co_await em::load_meeting_status(state);
  if (!status) co_return api::error_pair_into_response(status.error());

  std::int64_t id = 0;
  if (body->id) {
    const bool open = status->stoppable_meeting_id == body->id || status->active_meeting_id == body->id;
    if (!open) co_return api::error_json_400("requested meeting is not the active meeting");
    id = *body->id;
  } else {
    if (!status->stoppable_meeting_id) co_return api::error_json_400("no active meeting");
    id = *status->stoppable_meeting_id;
  }
  const std::string app = status->meeting_app.value_or("");

  const db::UtcTime now = co_await utc_now();
  auto ended = co_await state->db->end_meeting(id, db::format_db_timestamp(now), std::string("explicit_stop"));
  if (!ended) co_return database_error_reply(ended.error());
  // From here the meeting is ended: everyone who follows it hears so even if its note fails.
  std::optional<db::DbError> note_failed;
  if (body->append_typed_text.value_or(false)) {
    auto enriched = co_await state->db->enrich_meeting_note(id, state->pii_removal_enabled);
    if (!enriched) note_failed = enriched.error();
  }
  co_await announce_meeting_closed(state, id, app);
  if (note_failed) {
    tell_detector_stopped(id, app);
    co_return database_error_reply(*note_failed);
  }

  auto meeting = co_await state->db->get_meeting_by_id(id);
  if (!meeting) {
    tell_detector_stopped(id, app);
    co_return meeting_not_found_reply(meeting.error());
  }
  em::capture_meeting_detection_feedback("stop", "user_stopped_meeting", {*meeting});
  tell_detector_stopped(id, meeting->meeting_app);
  co_return api::meeting_into_response(*meeting);
}

}  // namespace vistrel::engine::routes::meetings
