#pragma once
// The handler functions of this library (registered in handlers.cpp).
#include <boost/asio/awaitable.hpp>

#include "vistrel/engine/server/http.hpp"

namespace vistrel::engine::routes {
using server::Request;
using server::Response;
namespace elements {
boost::asio::awaitable<Response> search_elements(Request req);
boost::asio::awaitable<Response> get_frame_elements(Request req);
}  // namespace elements
namespace content {
boost::asio::awaitable<Response> add_tags(Request req);
boost::asio::awaitable<Response> remove_tags(Request req);
boost::asio::awaitable<Response> execute_raw_sql(Request req);
boost::asio::awaitable<Response> validate_media_handler(Request req);
}  // namespace content
namespace frames {
boost::asio::awaitable<Response> get_frame_text_data(Request req);
boost::asio::awaitable<Response> run_frame_ocr(Request req);
}  // namespace frames
namespace data {
boost::asio::awaitable<Response> delete_device_data_handler(Request req);
boost::asio::awaitable<Response> evict_media_handler(Request req);
boost::asio::awaitable<Response> storage_preview_handler(Request req);
boost::asio::awaitable<Response> backup_handler(Request req);
}  // namespace data
namespace power {
boost::asio::awaitable<Response> power_status_handler(Request req);
boost::asio::awaitable<Response> set_power_mode_handler(Request req);
}  // namespace power
}  // namespace vistrel::engine::routes
