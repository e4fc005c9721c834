// PUT and DELETE /meetings/:id, POST /meetings/bulk-delete, /meetings/merge and /meetings/:id/split.
#include <fmt/format.h>

#include "vistrel/db/manager.hpp"
#include "vistrel/db/meetings.hpp"
#include "vistrel/engine/api/body.hpp"
#include "vistrel/engine/api/records.hpp"
#include "vistrel/engine/meetings/meeting_telemetry.hpp"

#include "common.hpp"
#include "handlers.hpp"

namespace vistrel::engine::routes::meetings {

namespace {

namespace em = engine::meetings;

Response deleted_reply(std::int64_t deleted) {
  return api::write_json_response([&](std::string& out) {
    auto w = api::json_write_object_begin(out);
    api::json_write_field_i64(w, "deleted", deleted);
    api::json_write_object_end(w);
  });
}

// The split route's status, read from the error's text.
std::uint16_t split_failure_status(std::string_view text) {
  if (text.find("must be strictly between") != std::string_view::npos) return 400;
  if (text.find("no rows returned") != std::string_view::npos) return 404;
  if (text.find("RowNotFound") != std::string_view::npos) return 404;
  return 500;
}
Response split_failure(const db::DbError& error) {
  std::string text = error.to_string();
  const auto status = split_failure_status(text);
  return api::error_json_with_status(status, std::move(text));
}

// A given start or end must be a date-time, and the end must not come before the start, the
// stored value standing in for the one not given (when it parses).
std::optional<std::string> refuse_times(const api::UpdateMeetingRequest& body, const db::MeetingRecord& stored) {
  std::optional<db::UtcTime> start, end;
  if (body.meeting_start) {
    auto parsed = db::parse_rfc3339(*body.meeting_start);
    if (!parsed) return fmt::format("'meeting_start' must be RFC3339, got: {}", *body.meeting_start);
    start = parsed->instant;
  } else if (auto parsed = db::parse_rfc3339(stored.meeting_start)) {
    start = parsed->instant;
  }
  if (body.meeting_end) {
    auto parsed = db::parse_rfc3339(*body.meeting_end);
    if (!parsed) return fmt::format("'meeting_end' must be RFC3339, got: {}", *body.meeting_end);
    end = parsed->instant;
  } else if (stored.meeting_end) {
    if (auto parsed = db::parse_rfc3339(*stored.meeting_end)) end = parsed->instant;
  }
  if (start && end && *end < *start) return std::string("meeting_end must not be before meeting_start");
  return std::nullopt;
}

bool is_open(const db::MeetingRecord& m) { return !m.meeting_end.has_value(); }

// The meetings of `ids` that can be read, in order, repeats included.
boost::asio::awaitable<std::vector<db::MeetingRecord>> read_each(const db::DatabaseManager& db,
                                                                 const std::vector<std::int64_t>& ids) {
  std::vector<db::MeetingRecord> out;
  for (const std::int64_t id : ids) {
    auto m = co_await db.get_meeting_by_id(id);
    if (m) out.push_back(std::move(*m));
  }
  co_return out;
}

}  // namespace

boost::asio::awaitable<Response> update_meeting_handler(Request req) {
  auto state = req.state<AppState>();
  auto id = meeting_path_id(req);
  if (!id) co_return std::move(id.error());
  auto body = co_await api::read_json_body<api::UpdateMeetingRequest>(req);
  if (!body) co_return body.error().into_response();

  // Times are checked against the stored row before anything is written.
  std::optional<db::MeetingRecord> before;
  if (body->meeting_start || body->meeting_end) {
    auto stored = co_await state->db->get_meeting_by_id(*id);
    if (!stored) co_return meeting_not_found_reply(stored.error());
    if (auto refusal = refuse_times(*body, *stored)) co_return api::error_json_400(*refusal);
    before = std::move(*stored);
  }

  db::MeetingUpdate update;
  update.meeting_start = body->meeting_start;
  update.meeting_end = body->meeting_end;
  update.meeting_app = body->meeting_app;
  update.title = body->title;
  update.attendees = body->attendees;
  update.note = body->note;
  auto done = co_await state->db->update_meeting(*id, std::move(update));
  if (!done) co_return database_error_reply(done.error());

  auto meeting = co_await state->db->get_meeting_by_id(*id);
  // An end written into the open meeting closes it: those who follow it are told.
  if (body->meeting_end && before && is_open(*before)) co_await close_out_meeting(state, *id, before->meeting_app);
  if (!meeting) co_return meeting_not_found_reply(meeting.error());
  co_return api::meeting_into_response(*meeting);
}

boost::asio::awaitable<Response> delete_meeting_handler(Request req) {
  auto state = req.state<AppState>();
  auto id = meeting_path_id(req);
  if (!id) co_return std::move(id.error());
  auto before = co_await state->db->get_meeting_by_id(*id);
  auto deleted = co_await state->db->delete_meeting(*id);
  if (!deleted) co_return database_error_reply(deleted.error());
  if (*deleted > 0 && before) {
    em::capture_meeting_detection_feedback("delete", "likely_false_positive", {*before});
    if (is_open(*before)) co_await close_out_meeting(state, *id, before->meeting_app);
  }
  co_return deleted_reply(*deleted);
}

boost::asio::awaitable<Response> bulk_delete_meetings_handler(Request req) {
  auto state = req.state<AppState>();
  auto body = co_await api::read_json_body<api::BulkDeleteMeetingsRequest>(req);
  if (!body) co_return body.error().into_response();
  if (body->ids.empty()) co_return api::error_json_400("at least 1 meeting id is required");

  const auto records = co_await read_each(*state->db, body->ids);
  std::optional<db::MeetingRecord> open;
  for (const auto& m : records) {
    if (is_open(m)) open = m;
  }
  std::int64_t total = 0;
  bool open_gone = false;
  std::optional<Response> failure;
  for (const std::int64_t id : body->ids) {
    auto deleted = co_await state->db->delete_meeting(id);
    if (!deleted) {
      failure = api::error_json_500(fmt::format("failed to delete meeting {}: {}", id, deleted.error().to_string()));
      break;
    }
    total += *deleted;
    if (open && open->id == id && *deleted > 0) open_gone = true;
  }
  // Deletions before a failure stay: the open meeting among them is announced as closed.
  if (open_gone) co_await close_out_meeting(state, open->id, open->meeting_app);
  if (failure) co_return std::move(*failure);
  if (total > 0) em::capture_meeting_detection_feedback("bulk_delete", "likely_false_positive", records);
  co_return deleted_reply(total);
}

boost::asio::awaitable<Response> merge_meetings_handler(Request req) {
  auto state = req.state<AppState>();
  auto body = co_await api::read_json_body<api::MergeMeetingsRequest>(req);
  if (!body) co_return body.error().into_response();
  if (body->ids.size() < 2) co_return api::error_json_400("at least 2 meeting ids are required to merge");

  const auto records = co_await read_each(*state->db, body->ids);
  auto merged = co_await state->db->merge_meetings(body->ids);
  if (!merged) co_return database_error_reply(merged.error());
  auto meeting = co_await state->db->get_meeting_by_id(merged->kept_id);
  if (merged->closed_open) co_await close_out_meeting(state, merged->closed_open->id, merged->closed_open->meeting_app);
  if (!meeting) co_return database_error_reply(meeting.error());
  em::capture_meeting_detection_feedback("merge", "false_split", records, *meeting);
  co_return api::meeting_into_response(*meeting);
}

boost::asio::awaitable<Response> split_meeting_handler(Request req) {
  auto state = req.state<AppState>();
  auto id = meeting_path_id(req);
  if (!id) co_return std::move(id.error());
  auto body = co_await api::read_json_body<api::SplitMeetingRequest>(req);
  if (!body) co_return body.error().into_response();
  if (!db::parse_rfc3339(body->at))
    co_return api::error_json_400(fmt::format("'at' must be RFC3339, got: {}", body->at));

  auto original = co_await state->db->get_meeting_by_id(*id);
  auto split = co_await state->db->split_meeting(*id, body->at);
  if (!split) co_return split_failure(split.error());
  if (split->still_open) co_return api::error_json_400(fmt::format("cannot split meeting {}: it is still open", *id));
  auto before = co_await state->db->get_meeting_by_id(split->before_id);
  if (!before) co_return split_failure(before.error());
  auto after = co_await state->db->get_meeting_by_id(split->after_id);
  if (!after) co_return split_failure(after.error());
  if (original) em::capture_meeting_detection_feedback("split", "false_merge", {*original}, *before);
  co_return api::write_json_response([&](std::string& out) {
    auto w = api::json_write_object_begin(out);
    api::json_write_key(w, "before");
    db::write_json(out, *before);
    api::json_write_key(w, "after");
    db::write_json(out, *after);
    api::json_write_object_end(w);
  });
}

}  // namespace vistrel::engine::routes::meetings
