#include "vistrel/engine/routes/streaming.hpp"
#include "vistrel/runtime/log.hpp"

namespace vistrel::engine::routes::streaming {

namespace {

constexpr std::string_view kTarget = "vistrel_engine::routes::streaming";

boost::asio::awaitable<void> run_holding_slot(server::UpgradeTask task, WsConnectionGuard guard, server::WebSocket ws) {
  // The guard lives in this frame: it goes when the connection's task ends, however it ends.
  (void)guard;
  co_await task(std::move(ws));
}

}  // namespace

WsConnectionGuard& WsConnectionGuard::operator=(WsConnectionGuard&& o) noexcept {
  if (this != &o) {
    release();
    count_ = std::move(o.count_);
  }
  return *this;
}

void WsConnectionGuard::release() noexcept {
  if (!count_) return;
  std::size_t old = count_->fetch_sub(1);
  log::debug(kTarget, "WebSocket connection closed, count: {} -> {}", old, old - 1);
  count_.reset();
}

std::optional<WsConnectionGuard> ws_connection_slot_acquire(const WsConnectionCount& count) {
  if (!count) return std::nullopt;
  std::size_t c = count->load();
  for (;;) {
    if (c >= MAX_WS_CONNECTIONS) {
      log::error(kTarget, "WebSocket connection limit reached ({}/{}), rejecting new connection", c,
                 MAX_WS_CONNECTIONS);
      return std::nullopt;
    }
    if (count->compare_exchange_weak(c, c + 1)) break;
  }
  log::debug(kTarget, "WebSocket connection acquired, count: {} -> {}", c, c + 1);
  return WsConnectionGuard(count);
}

server::Response websocket_with_slot(const WsConnectionCount& count, server::UpgradeTask task) {
  auto guard = ws_connection_slot_acquire(count);
  if (!guard) return server::Response::text(503, "Too many WebSocket connections");
  return server::Response::websocket([task = std::move(task), guard = std::move(*guard)](
                                         server::WebSocket ws) mutable -> boost::asio::awaitable<void> {
    return run_holding_slot(std::move(task), std::move(guard), std::move(ws));
  });
}

}  // namespace vistrel::engine::routes::streaming
