// /ws/events: every bus event to the client, every event of the client onto the bus (unless its
// name belongs to the engine).
#include <chrono>

#include "vistrel/core/json_writer.hpp"
#include "vistrel/engine/api/body.hpp"
#include "vistrel/engine/api/query.hpp"
#include "vistrel/engine/routes/streaming.hpp"
#include "vistrel/engine/routes/websocket.hpp"
#include "vistrel/engine/server/app_state.hpp"
#include "vistrel/events/engine_events.hpp"
#include "vistrel/events/events_manager.hpp"
#include "vistrel/runtime/cancellation.hpp"
#include "vistrel/runtime/log.hpp"
#include "vistrel/runtime/time.hpp"

#include "../streaming/ws_connection.hpp"

namespace vistrel::engine::routes::websocket {

namespace asio = boost::asio;

namespace {

constexpr std::string_view kTarget = "vistrel_engine::routes::websocket";

// A client's text in a log line: at most 100 characters, control bytes and quotes escaped.
std::string loggable(std::string_view text) {
  std::string quoted;
  core::json_append_string(quoted, utf8_prefix(text, 100));
  return quoted.substr(1, quoted.size() - 2);
}

asio::awaitable<void> events_receive_loop(server::WebSocketReader reader) {
  bool refused_before = false;
  for (;;) {
    auto m = co_await reader.read();
    if (!m) co_return;
    if (m->kind != server::WsMessageKind::text) continue;
    auto event = api::read_event_message(m->data);
    if (!event) continue;
    if (events::is_engine_event_name(event->name)) {
      if (!refused_before) {
        log::warn(kTarget, "events websocket: client event '{}' refused: name reserved for the engine",
                  loggable(event->name));
      } else {
        log::debug(kTarget, "events websocket: client event '{}' refused: name reserved for the engine",
                   loggable(event->name));
      }
      refused_before = true;
      continue;
    }
    (void)events::EventManager::instance().send(event->name, event->data);
  }
}

asio::awaitable<void> events_send_loop(server::WebSocketWriter writer, bool images, runtime::CancellationToken stop) {
  auto sub = events::EventManager::instance().subscribe_all();
  for (;;) {
    if (stop.is_cancelled()) co_return;
    // Events already queued go without a timed wait (a wait costs more than the send).
    auto queued = sub.try_next();
    if (!queued) {
      auto next = runtime::with_cancellation(stop, sub.next());
      auto got = co_await runtime::timeout(kEventsPingAfter, std::move(next));
      if (!got) {
        (void)co_await writer.ping();  // a failed ping is left to the next send of an event
        continue;
      }
      if (!*got) co_return;   // the connection ended
      if (!**got) co_return;  // the bus is gone
      queued = std::move(**got);
    }
    const auto& event = *queued;
    std::string text = event_message(event.name, event.data, images);
    auto sent = co_await writer.send_text(std::move(text));
    if (!sent) {
      log::error(kTarget, "Failed to send websocket message: {}", sent.error().to_string());
      co_return;
    }
  }
}

asio::awaitable<void> events_ws_task(server::WebSocket ws, bool images) {
  ws.set_read_limit(kClientMessageLimit);
  auto halves = std::move(ws).split();
  server::WebSocketReader reader = std::move(halves.first);
  server::WebSocketWriter writer = std::move(halves.second);
  auto done = runtime::mpsc::channel<int>(2);
  wsconn::TaskSet tasks;
  runtime::CancellationToken stop;
  tasks.add(runtime::spawn("events_ws_receive", wsconn::signal_when_done(events_receive_loop(reader), done.first, 0)),
            wsconn::TaskSet::Stop::wait);
  tasks.add(
      runtime::spawn("events_ws_send", wsconn::signal_when_done(events_send_loop(writer, images, stop), done.first, 1)),
      wsconn::TaskSet::Stop::wait);
  (void)co_await done.second.recv();
  // Either half ending ends the connection: the other one goes too, then the slot.
  stop.cancel();
  writer.shutdown();
  co_await tasks.stop();
  log::debug(kTarget, "WebSocket connection closed");
}

asio::awaitable<server::Response> serve_events(server::Request req) {
  auto query = api::read_query<api::EventsQuery>(req);
  if (!query) co_return query.error().into_response();
  if (!req.is_websocket_upgrade()) co_return server::Response::websocket({});  // the facility's 400, no slot
  auto state = req.state<server::AppState>();
  if (!state) co_return server::Response::json_error(500, "server state missing");
  const bool images = query->images.value_or(false);
  co_return streaming::websocket_with_slot(
      state->ws_connection_count, [images](server::WebSocket ws) { return events_ws_task(std::move(ws), images); });
}

}  // namespace

std::string event_message(std::string_view name, const api::JsonValue& data, bool images) {
  std::string out;
  out.reserve(64);
  out += "{\"name\":";
  core::json_append_string(out, name);
  out += ",\"data\":";
  if (!images && (name == "ocr_result" || name == "ui_frame") && data.is_object() && data.contains("image")) {
    api::JsonValue copy = data;
    copy.erase("image");
    core::json_append_value(out, copy);
  } else {
    core::json_append_value(out, data);
  }
  out += '}';
  return out;
}

server::Handler events_ws_handler() { return serve_events; }

}  // namespace vistrel::engine::routes::websocket
