#pragma once
// The frame linker: pairs stored UI event rows with the frame captured for the same trigger
// (matched by correlation id, in either order) and writes the frame id into the event row.
// One actor task owns the state; producers talk to it through a bounded channel and never wait.
#include <atomic>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "vistrel/engine/capture/event_driven_capture.hpp"
#include "vistrel/runtime/clock.hpp"
#include "vistrel/runtime/mpsc.hpp"

namespace vistrel::db {
class DatabaseManager;
}

namespace vistrel::engine {

inline constexpr std::size_t FRAME_LINKER_CHANNEL_CAPACITY = 1024;
inline constexpr std::size_t FRAME_LINKER_MAX_PENDING = 4096;
inline constexpr runtime::Duration FRAME_LINKER_TTL = std::chrono::seconds(60);
inline constexpr runtime::Duration FRAME_LINKER_TICK = std::chrono::seconds(5);

// DropReason, drop_reason_name, FrameLinkerMessage and FrameLinkerSender come with the capture loop.
using FrameLinkerReceiver = runtime::mpsc::Receiver<FrameLinkerMessage>;
std::pair<FrameLinkerSender, FrameLinkerReceiver> frame_linker_channel();

// Non-blocking send: a full or closed channel drops the notice (a lost EventPersisted warns).
void send_to_frame_linker(FrameLinkerSender& tx, FrameLinkerMessage msg);

// Process-wide counters; they only grow.
struct FrameLinkerCounters {
  std::atomic<std::uint64_t> total_pairs{0}, total_evicted{0}, total_failed{0};
  std::atomic<std::uint64_t> dropped_drm{0}, dropped_paused{0}, dropped_lagged{0}, dropped_capture_error{0},
      dropped_superseded{0}, dropped_other{0};
  std::atomic<std::uint64_t>& dropped(DropReason r);
};
FrameLinkerCounters& frame_linker_counters();

// The actor's state and rules without the task around it.
class FrameLinkerState {
 public:
  explicit FrameLinkerState(FrameLinkerCounters& counters = frame_linker_counters()) : counters_(counters) {}
  // The (row_id, frame_id) updates the message calls for, in order.
  std::vector<std::pair<std::int64_t, std::int64_t>> handle(const FrameLinkerMessage& msg, runtime::Instant now);
  // Drops entries older than the TTL; returns how many (and logs the tick line).
  std::size_t tick(runtime::Instant now);

  std::size_t pending_events() const { return pending_events_.size(); }
  std::size_t pending_frames() const { return pending_frames_.size(); }
  bool has_pending_event(std::uint64_t corr_id) const { return pending_events_.contains(corr_id); }
  // The ids still waiting on the stashed frame, empty when it is not stashed.
  std::vector<std::uint64_t> pending_ids_of_frame(std::int64_t frame_id) const;

 private:
  struct PendingFrame {
    std::int64_t frame_id;
    std::vector<std::uint64_t> ids;
    runtime::Instant at;
  };
  FrameLinkerCounters& counters_;
  std::unordered_map<std::uint64_t, std::pair<std::int64_t, runtime::Instant>> pending_events_;
  std::vector<PendingFrame> pending_frames_;
};

// Runs the UPDATE of one pair; the error text on failure.
using LinkEventToFrame =
    std::function<boost::asio::awaitable<std::expected<void, std::string>>(std::int64_t row_id, std::int64_t frame_id)>;
// "UPDATE ui_events SET frame_id = ?1 WHERE id = ?2 AND frame_id IS NULL" through the write queue.
LinkEventToFrame db_link_event_to_frame(std::shared_ptr<db::DatabaseManager> db);

// The actor body: runs until the channel closes or `stop` is seen at the start of a pass.
boost::asio::awaitable<void> frame_linker_task(LinkEventToFrame link, FrameLinkerReceiver rx,
                                               std::shared_ptr<std::atomic<bool>> stop);
// Spawns the actor on the current runtime.
void spawn_frame_linker(std::shared_ptr<db::DatabaseManager> db, FrameLinkerReceiver rx,
                        std::shared_ptr<std::atomic<bool>> stop);

}  // namespace vistrel::engine
