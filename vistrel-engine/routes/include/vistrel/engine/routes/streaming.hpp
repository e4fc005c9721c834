#pragma once
// WebSocket connection slots shared by the streaming routes: at most 100 connections at once.
// A route reserves a slot before it accepts the upgrade and hands the guard to the connection's
// task, so the slot is freed however the connection ends (or when the upgrade never happens).
#include <atomic>
#include <cstddef>
#include <memory>
#include <optional>

#include "vistrel/engine/server/http.hpp"

namespace vistrel::engine::routes::streaming {

inline constexpr std::size_t MAX_WS_CONNECTIONS = 100;
using WsConnectionCount = std::shared_ptr<std::atomic<std::size_t>>;

class WsConnectionGuard {
 public:
  explicit WsConnectionGuard(WsConnectionCount count) : count_(std::move(count)) {}
  WsConnectionGuard(WsConnectionGuard&& o) noexcept : count_(std::move(o.count_)) {}
  WsConnectionGuard& operator=(WsConnectionGuard&& o) noexcept;
  WsConnectionGuard(const WsConnectionGuard&) = delete;
  WsConnectionGuard& operator=(const WsConnectionGuard&) = delete;
  ~WsConnectionGuard() { release(); }

 private:
  void release() noexcept;
  WsConnectionCount count_;
};

// A guard when a slot was free (compare-and-swap, so the count never passes the limit).
std::optional<WsConnectionGuard> ws_connection_slot_acquire(const WsConnectionCount& count);

// The upgrade reply of a streaming route: 503 "Too many WebSocket connections" (plain text) when
// no slot is free; otherwise the upgrade, its task holding the slot for the connection's life.
server::Response websocket_with_slot(const WsConnectionCount& count, server::UpgradeTask task);

}  // namespace vistrel::engine::routes::streaming
