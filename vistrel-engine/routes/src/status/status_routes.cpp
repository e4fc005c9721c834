// Status routes: the displays the engine can record and the live pipeline counters.
#include <nlohmann/json.hpp>

#include "vistrel/audio/metrics.hpp"
#include "vistrel/engine/api/response.hpp"
#include "vistrel/engine/routes/health.hpp"
#include "vistrel/runtime/task.hpp"
#include "vistrel/screen/metrics.hpp"
#include "vistrel/screen/monitor_async.hpp"

#include "../frame_data/frame_data_impl.hpp"

namespace vistrel::engine::routes::health {

boost::asio::awaitable<MonitorInfo> lookup_monitor_info(std::uint32_t id) {
  auto found = co_await screen::get_monitor_by_id(id);
  std::optional<MonitorFacts> facts;
  if (found)
    facts = MonitorFacts{found->name(), found->width(), found->height(), found->x(), found->y(), found->is_primary()};
  co_return monitor_info_for_id(id, facts);
}

boost::asio::awaitable<Response> api_list_monitors(Request) {
  auto monitors = co_await screen::list_monitors();
  // The lookups run together; the answer keeps the order of the list.
  std::vector<runtime::JoinHandle<MonitorInfo>> lookups;
  lookups.reserve(monitors.size());
  for (const auto& m : monitors) lookups.push_back(runtime::spawn("monitor-info", lookup_monitor_info(m.id())));
  std::vector<MonitorInfo> infos;
  for (std::size_t i = 0; i < lookups.size(); ++i) {
    auto got = co_await lookups[i].join();
    infos.push_back(got ? std::move(*got) : monitor_info_for_id(monitors[i].id(), std::nullopt));
  }
  if (infos.empty()) {
    auto r = api::json_value_into_response(nlohmann::json{{"error", "No monitors found"}});
    r.status = 404;
    co_return r;
  }
  co_return api::write_json_response([&](std::string& out) {
    out.push_back('[');
    for (std::size_t i = 0; i < infos.size(); ++i) {
      if (i) out.push_back(',');
      write_json(out, infos[i]);
    }
    out.push_back(']');
  });
}

}  // namespace vistrel::engine::routes::health

namespace vistrel::engine::routes::status {

boost::asio::awaitable<Response> vision_status_handler(Request) {
  auto listed = co_await screen::list_monitors_detailed();
  nlohmann::json body;
  using Kind = screen::MonitorListError::Kind;
  if (listed && !listed->empty()) {
    auto ids = nlohmann::json::array();
    for (const auto& m : *listed) ids.push_back(m.id());
    body = {{"monitor_count", listed->size()}, {"monitor_ids", std::move(ids)}, {"status", "ok"}};
  } else if (listed || listed.error().kind == Kind::NoMonitors) {
    body = {{"message", "No monitors found"}, {"status", "no_monitors"}};
  } else if (listed.error().kind == Kind::PermissionDenied) {
    body = {{"message",
             "Screen recording permission not granted. Grant access in System Settings > Privacy & Security > Screen "
             "Recording"},
            {"status", "permission_denied"}};
  } else {
    body = {{"message", listed.error().message}, {"status", "error"}};
  }
  co_return api::json_value_into_response(body);
}

boost::asio::awaitable<Response> vision_metrics_handler(Request req) {
  auto state = req.state<server::AppState>();
  // Without a capture pipeline the counters are those of a fresh one.
  screen::VisionMetricsSnapshot snap =
      state->vision_metrics ? state->vision_metrics->snapshot() : screen::VisionPipelineMetrics().snapshot();
  co_return server::Response::json(200, screen::vision_metrics_snapshot_json(snap));
}

boost::asio::awaitable<Response> audio_metrics_handler(Request req) {
  auto state = req.state<server::AppState>();
  if (!state->audio_metrics)
    co_return server::Response::json_error(503, "audio metrics unavailable: no audio pipeline in this build");
  co_return server::Response::json(200, audio::audio_metrics_snapshot_json(state->audio_metrics->snapshot()));
}

}  // namespace vistrel::engine::routes::status
