// GET /meetings, GET /meetings/:id and GET /meetings/:id/transcript.
#include "vistrel/db/manager.hpp"
#include "vistrel/db/meetings.hpp"
#include "vistrel/db/text.hpp"
#include "vistrel/engine/api/query.hpp"
#include "vistrel/engine/api/records.hpp"

#include "common.hpp"
#include "handlers.hpp"

namespace vistrel::engine::routes::meetings {

boost::asio::awaitable<Response> list_meetings_handler(Request req) {
  auto state = req.state<AppState>();
  auto query = api::read_query<api::ListMeetingsRequest>(req);
  if (!query) co_return query.error().into_response();
  db::MeetingListFilter filter;
  filter.start_time = query->start_time;
  filter.end_time = query->end_time;
  if (query->q) {
    const auto trimmed = db::trim_white_space(*query->q);
    if (!trimmed.empty()) filter.q = std::string(trimmed);
  }
  filter.limit = query->limit;
  filter.offset = query->offset;
  auto rows = co_await state->db->list_meetings(std::move(filter));
  if (!rows) co_return database_error_reply(rows.error());
  co_return api::record_into_response(*rows);
}

boost::asio::awaitable<Response> get_meeting_handler(Request req) {
  auto state = req.state<AppState>();
  auto id = meeting_path_id(req);
  if (!id) co_return std::move(id.error());
  auto meeting = co_await state->db->get_meeting_by_id(*id);
  if (!meeting) co_return meeting_not_found_reply(meeting.error());
  co_return api::meeting_into_response(*meeting);
}

boost::asio::awaitable<Response> get_meeting_transcript_handler(Request req) {
  auto state = req.state<AppState>();
  auto id = meeting_path_id(req);
  if (!id) co_return std::move(id.error());
  auto meeting = co_await state->db->get_meeting_by_id(*id);
  if (!meeting) co_return meeting_not_found_reply(meeting.error());
  auto items = co_await state->db->get_meeting_transcript(*id);
  if (!items) co_return database_error_reply(items.error());
  co_return api::record_into_response(*items);
}

}  // namespace vistrel::engine::routes::meetings
