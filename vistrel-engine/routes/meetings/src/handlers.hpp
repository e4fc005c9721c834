#pragma once
// The handlers, one per route-table key.
#include <boost/asio/awaitable.hpp>

#include "vistrel/engine/server/http.hpp"

namespace vistrel::engine::routes::meetings {

using server::Request;
using server::Response;

boost::asio::awaitable<Response> meeting_status_handler(Request req);
boost::asio::awaitable<Response> start_meeting_handler(Request req);
boost::asio::awaitable<Response> stop_meeting_handler(Request req);
boost::asio::awaitable<Response> list_meetings_handler(Request req);
boost::asio::awaitable<Response> get_meeting_handler(Request req);
boost::asio::awaitable<Response> get_meeting_transcript_handler(Request req);
boost::asio::awaitable<Response> update_meeting_handler(Request req);
boost::asio::awaitable<Response> delete_meeting_handler(Request req);
boost::asio::awaitable<Response> bulk_delete_meetings_handler(Request req);
boost::asio::awaitable<Response> merge_meetings_handler(Request req);
boost::asio::awaitable<Response> split_meeting_handler(Request req);
boost::asio::awaitable<Response> export_handler(Request req);

}  // namespace vistrel::engine::routes::meetings
