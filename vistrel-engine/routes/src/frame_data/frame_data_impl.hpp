#pragma once
// Handlers of the frame navigation, monitor list, vision and audio status, HD capture, content
// (merge, tags, add) and data routes (registered in handlers.cpp).
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "vistrel/engine/api/body.hpp"
#include "vistrel/engine/api/records.hpp"
#include "vistrel/engine/server/app_state.hpp"
#include "vistrel/engine/server/http.hpp"
#include "vistrel/engine/vision/high_fps_controller.hpp"

namespace vistrel::engine::routes {
using server::Request;
using server::Response;
namespace frames {
boost::asio::awaitable<Response> get_next_valid_frame(Request req);
boost::asio::awaitable<Response> get_frame_metadata(Request req);
boost::asio::awaitable<Response> get_frame_context(Request req);
// 1..1000.
std::int32_t clamp_next_valid_limit(std::int32_t limit);
// Appends the web addresses of free text not yet in `urls`.
void extract_urls_from_text(std::string_view text, std::vector<std::string>& urls);
}  // namespace frames
namespace health {
boost::asio::awaitable<Response> api_list_monitors(Request req);
}
namespace status {
boost::asio::awaitable<Response> vision_status_handler(Request req);
boost::asio::awaitable<Response> vision_metrics_handler(Request req);
boost::asio::awaitable<Response> audio_metrics_handler(Request req);
}  // namespace status
namespace capture {
api::HdCaptureStatus to_wire(const HdStatus& status);
api::ErrorPair hd_bad_request(std::string_view message);
boost::asio::awaitable<Response> hd_status_handler(Request req);
boost::asio::awaitable<Response> hd_start_handler(Request req);
boost::asio::awaitable<Response> hd_stop_handler(Request req);
boost::asio::awaitable<Response> hd_extend_handler(Request req);
boost::asio::awaitable<Response> hd_settings_handler(Request req);
}  // namespace capture
namespace content {
// A merge input must be an existing regular file whose path holds no control byte.
std::expected<void, std::string> check_merge_input(const std::string& path);
// The concat list line of one path, quotes escaped.
std::string concat_list_line(std::string_view path);
boost::asio::awaitable<std::expected<std::string, std::string>> merge_videos(api::MergeVideosRequest request,
                                                                             std::string data_dir);
boost::asio::awaitable<Response> merge_frames_handler(Request req);
boost::asio::awaitable<Response> get_tags_batch(Request req);
boost::asio::awaitable<Response> add_to_database(Request req);
}  // namespace content
namespace data {
// The range deletion behind POST /data/delete-range.
boost::asio::awaitable<api::HandlerResult<api::DeleteTimeRangeResponse>> delete_time_range(
    std::shared_ptr<server::AppState> state, api::DeleteTimeRangeRequest request);
boost::asio::awaitable<Response> delete_time_range_handler(Request req);
boost::asio::awaitable<Response> device_storage_handler(Request req);
boost::asio::awaitable<Response> checkpoint_handler(Request req);
}  // namespace data
}  // namespace vistrel::engine::routes
