// /ws/health and /ws/metrics: a report at once and then every period; client messages are read
// only to notice the end of the client's stream.
#include <chrono>
#include <map>

#include "vistrel/audio/metrics.hpp"
#include "vistrel/core/json_writer.hpp"
#include "vistrel/engine/api/response.hpp"
#include "vistrel/engine/routes/health_route.hpp"
#include "vistrel/engine/routes/streaming.hpp"
#include "vistrel/engine/routes/websocket.hpp"
#include "vistrel/engine/server/app_state.hpp"
#include "vistrel/runtime/log.hpp"
#include "vistrel/runtime/time.hpp"
#include "vistrel/screen/metrics.hpp"

#include "../streaming/ws_connection.hpp"

namespace vistrel::engine::routes::websocket {

namespace asio = boost::asio;

namespace {

constexpr std::string_view kTarget = "vistrel_engine::routes::websocket";

enum class Report : std::uint8_t { health, metrics };

asio::awaitable<std::string> build_report(Report kind, const std::shared_ptr<server::AppState>& state,
                                          const std::shared_ptr<const health::HealthInputs>& inputs) {
  if (kind == Report::metrics) co_return metrics_message(*state);
  health::HealthCheckOptions options;
  options.builder = [inputs](std::shared_ptr<server::AppState> s) {
    return health::build_health_snapshot(std::move(s), *inputs);
  };
  auto snapshot = co_await health::health_check(state, std::move(options));
  co_return api::to_json_string(snapshot);
}

asio::awaitable<void> periodic_ws_task(server::WebSocket ws, Report kind, std::shared_ptr<server::AppState> state,
                                       std::shared_ptr<const health::HealthInputs> inputs) {
  ws.set_read_limit(kClientMessageLimit);
  auto halves = std::move(ws).split();
  server::WebSocketWriter writer = std::move(halves.second);
  auto inbox = runtime::mpsc::channel<wsconn::ClientMessage>(8);
  wsconn::TaskSet tasks;
  std::function<wsconn::ClientMessage(wsconn::ClientMessage)> same = [](wsconn::ClientMessage m) { return m; };
  tasks.add(runtime::spawn("ws_client_reader", wsconn::read_client(std::move(halves.first), inbox.first, same)),
            wsconn::TaskSet::Stop::wait);
  { auto mine = std::move(inbox.first); }  // the reader holds the only sender

  const runtime::Duration period =
      kind == Report::health ? runtime::Duration(kHealthPeriod) : runtime::Duration(kMetricsPeriod);
  runtime::Instant next_tick = co_await runtime::now();
  for (;;) {
    auto got = co_await inbox.second.recv_until(next_tick);
    if (got.status == runtime::mpsc::RecvStatus::value) {
      if (!got.value->message) break;  // the client's stream ended
      continue;                        // anything the client sends is ignored
    }
    if (got.status == runtime::mpsc::RecvStatus::disconnected) break;
    // A late tick fires at once; the ticks missed meanwhile follow back to back.
    next_tick += period;
    std::string text = co_await build_report(kind, state, inputs);
    auto sent = co_await writer.send_text(std::move(text));
    if (!sent) {
      if (kind == Report::health) {
        log::error(kTarget, "Failed to send health status: {}", sent.error().to_string());
      } else {
        log::error(kTarget, "Failed to send metrics: {}", sent.error().to_string());
      }
      break;
    }
  }
  if (kind == Report::health) {
    log::debug(kTarget, "WebSocket connection closed gracefully");
  } else {
    log::debug(kTarget, "Metrics WebSocket connection closed");
  }
  writer.shutdown();
  inbox.second.close();
  co_await tasks.stop();
}

asio::awaitable<server::Response> serve_periodic(Report kind, std::shared_ptr<const health::HealthInputs> inputs,
                                                 server::Request req) {
  if (!req.is_websocket_upgrade()) co_return server::Response::websocket({});  // the facility's 400, no slot
  auto state = req.state<server::AppState>();
  if (!state) co_return server::Response::json_error(500, "server state missing");
  auto count = state->ws_connection_count;
  co_return streaming::websocket_with_slot(count, [kind, state, inputs](server::WebSocket ws) {
    return periodic_ws_task(std::move(ws), kind, state, inputs);
  });
}

server::Handler periodic_handler(Report kind, std::shared_ptr<const health::HealthInputs> inputs) {
  return [kind, inputs](server::Request req) -> asio::awaitable<server::Response> {
    return serve_periodic(kind, inputs, std::move(req));
  };
}

}  // namespace

server::Handler health_ws_handler(health::HealthInputs inputs) {
  return periodic_handler(Report::health, std::make_shared<const health::HealthInputs>(std::move(inputs)));
}
server::Handler metrics_ws_handler() {
  return periodic_handler(Report::metrics, std::make_shared<const health::HealthInputs>());
}

std::string metrics_message(const server::AppState& state) {
  audio::AudioMetricsSnapshot a;
  std::map<std::string, double> levels;
  if (state.audio_metrics) {
    a = state.audio_metrics->snapshot();
    levels = state.audio_metrics->device_levels();
  }
  screen::VisionMetricsSnapshot v;
  if (state.vision_metrics) v = state.vision_metrics->snapshot();
  std::string out;
  out.reserve(256);
  core::JsonWriter w(out);
  w.begin_object();
  w.key("audio").begin_object();
  w.key("audio_level_rms").value(a.audio_level_rms);
  w.key("chunks_sent").value(a.chunks_sent);
  w.key("device_levels").begin_object();
  for (const auto& [name, level] : levels) w.key(name).value(level);
  w.end_object();
  w.key("total_words").value(a.total_words);
  w.key("vad_passed").value(a.vad_passed);
  w.key("vad_rejected").value(a.vad_rejected);
  w.end_object();
  w.key("vision").begin_object();
  w.key("frames_captured").value(v.frames_captured);
  w.key("ocr_completed").value(v.ocr_completed);
  w.key("ocr_queue_depth").value(v.ocr_queue_depth);
  w.end_object();
  w.end_object();
  return out;
}

}  // namespace vistrel::engine::routes::websocket
