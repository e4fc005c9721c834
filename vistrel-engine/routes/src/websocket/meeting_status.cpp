// /ws/meeting-status: the current meeting status at once, then every change announced on the bus.
#include <mutex>

#include "vistrel/core/json_writer.hpp"
#include "vistrel/engine/api/body.hpp"
#include "vistrel/engine/routes/streaming.hpp"
#include "vistrel/engine/routes/websocket.hpp"
#include "vistrel/engine/server/app_state.hpp"
#include "vistrel/events/events_manager.hpp"
#include "vistrel/runtime/log.hpp"
#include "vistrel/runtime/time.hpp"

#include "../streaming/ws_connection.hpp"

namespace vistrel::engine::routes::websocket {

namespace asio = boost::asio;

namespace {

constexpr std::string_view kTarget = "vistrel_engine::routes::websocket";
constexpr std::string_view kStatusEvent = "meeting_status_changed";

std::mutex g_source_mu;
MeetingStatusSource& source_slot() {
  static MeetingStatusSource source;
  return source;
}

// A status from the bus, or the client's side of the connection.
struct MeetingItem {
  MeetingItem() = default;
  explicit MeetingItem(api::MeetingStatusResponse s) : status(std::move(s)) {}
  explicit MeetingItem(wsconn::ClientMessage m) : client(std::move(m)) {}
  std::optional<api::MeetingStatusResponse> status;
  std::optional<wsconn::ClientMessage> client;
};

// Statuses of the bus into the connection's channel; data that does not read as a status is skipped.
asio::awaitable<void> forward_statuses(events::EventSubscription<events::Json> sub,
                                       runtime::mpsc::Sender<MeetingItem> tx) {
  for (;;) {
    auto ev = co_await sub.next();
    if (!ev) co_return;
    auto status = api::read_meeting_status(core::to_json_text(ev->data, core::JsonKeyOrder::as_stored));
    if (!status) continue;
    MeetingItem item(std::move(*status));
    if (!co_await tx.send(std::move(item))) co_return;
  }
}

asio::awaitable<void> meeting_status_ws_task(server::WebSocket ws, std::shared_ptr<server::AppState> state) {
  ws.set_read_limit(kClientMessageLimit);
  auto halves = std::move(ws).split();
  server::WebSocketWriter writer = std::move(halves.second);
  auto channel = runtime::mpsc::channel<MeetingItem>(16);
  wsconn::TaskSet tasks;
  // Subscribed before the initial status is built: a change made meanwhile still arrives.
  auto sub = events::EventManager::instance().subscribe<events::Json>(std::string(kStatusEvent));
  tasks.add(runtime::spawn("meeting_status_events", forward_statuses(std::move(sub), channel.first)));
  std::function<MeetingItem(wsconn::ClientMessage)> wrap = [](wsconn::ClientMessage m) {
    return MeetingItem(std::move(m));
  };
  tasks.add(runtime::spawn("ws_client_reader", wsconn::read_client(std::move(halves.first), channel.first, wrap)),
            wsconn::TaskSet::Stop::wait);
  { auto mine = std::move(channel.first); }  // the two tasks hold the senders

  bool open = true;
  auto initial = co_await build_meeting_status(state);
  if (initial) {
    auto sent = co_await writer.send_text(api::meeting_status_to_json(*initial));
    if (!sent) open = false;  // ends quietly
  }
  while (open) {
    runtime::Instant deadline = co_await runtime::now() + runtime::Duration(kMeetingPingAfter);
    auto got = co_await channel.second.recv_until(deadline);
    if (got.status == runtime::mpsc::RecvStatus::timed_out) {
      (void)co_await writer.ping();
      continue;
    }
    if (got.status == runtime::mpsc::RecvStatus::disconnected) break;
    if (got.value->client) {
      if (!got.value->client->message) break;  // the client's stream ended
      continue;
    }
    auto sent = co_await writer.send_text(api::meeting_status_to_json(*got.value->status));
    if (!sent) {
      log::error(kTarget, "Failed to send meeting status: {}", sent.error().to_string());
      break;
    }
  }
  writer.shutdown();
  channel.second.close();
  co_await tasks.stop();
}

asio::awaitable<server::Response> serve_meeting_status(server::Request req) {
  if (!req.is_websocket_upgrade()) co_return server::Response::websocket({});  // the facility's 400, no slot
  auto state = req.state<server::AppState>();
  if (!state) co_return server::Response::json_error(500, "server state missing");
  auto count = state->ws_connection_count;
  co_return streaming::websocket_with_slot(
      count, [state](server::WebSocket ws) { return meeting_status_ws_task(std::move(ws), state); });
}

}  // namespace

void set_meeting_status_source(MeetingStatusSource source) {
  std::lock_guard lk(g_source_mu);
  source_slot() = std::move(source);
}

asio::awaitable<std::expected<api::MeetingStatusResponse, std::string>> build_meeting_status(
    std::shared_ptr<server::AppState> state) {
  MeetingStatusSource source;
  {
    std::lock_guard lk(g_source_mu);
    source = source_slot();
  }
  if (!source) {
    log::debug(kTarget, "meeting status unavailable: meetings are not in this build");
    co_return std::unexpected(std::string("meetings are not in this build"));
  }
  co_return co_await source(std::move(state));
}

server::Handler meeting_status_ws_handler() { return serve_meeting_status; }

void add_websocket_handlers(server::HandlerRegistry& handlers, const health::HealthInputs& health) {
  handlers.add("events_ws_handler", events_ws_handler());
  handlers.add("health_ws_handler", health_ws_handler(health));
  handlers.add("metrics_ws_handler", metrics_ws_handler());
  handlers.add("meeting_status_ws_handler", meeting_status_ws_handler());
}

}  // namespace vistrel::engine::routes::websocket
