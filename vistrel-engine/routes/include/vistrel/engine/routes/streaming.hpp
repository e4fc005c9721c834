#pragma once
// WebSocket connection slots shared by the streaming routes: at most 100 connections at once.
// A route reserves a slot before it accepts the upgrade and hands the guard to the connection's
// task, so the slot is freed however the connection ends (or when the upgrade never happens).
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "vistrel/engine/server/http.hpp"
#include "vistrel/engine/vision/hot_frame_cache.hpp"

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

// ---- the frame stream (/stream/frames) ----
// The client asks for a time range; the server answers with the cached frames, then the rows of
// the database the cache does not hold, in batches of up to 100 entries; a request whose range
// reaches the cache's day and ends in the future keeps the stream live (new frames and audio).

inline constexpr std::size_t kFrameStreamLimit = 10000;
inline constexpr std::size_t kFrameBatchSize = 100;
inline constexpr std::size_t kInitialFrameChannelRoom = 100;
inline constexpr std::chrono::milliseconds kFrameFlushPeriod{100};
inline constexpr std::chrono::seconds kFrameKeepAlivePeriod{30};
inline constexpr std::chrono::seconds kWarmWait{30};
inline constexpr std::chrono::seconds kPastDayFetchLimit{120};
// A JSON string literal, 17 characters.
inline constexpr std::string_view kKeepAliveText = "\"keep-alive-text\"";

// A request's limit: 10000 when absent or larger, 1 for 0.
std::size_t frame_stream_limit(std::optional<std::uint64_t> requested);
// A batch as one JSON array of entries ("timestamp", "devices"); an absent start offset is 0.
void write_frame_batch(std::string& out, std::span<const StreamFrame> batch);
// {"audio":{…},"timestamp":…,"type":"audio_update"}, every key in alphabetical order.
std::string audio_update_message(const HotAudio& audio);

server::Handler stream_frames_ws_handler();

}  // namespace vistrel::engine::routes::streaming
