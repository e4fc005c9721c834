#pragma once
// The background reconciliation worker: every 120 s (after the previous pass ended) it runs the
// reconciliation sweep over audio chunks stored without a transcript, unless audio is being
// recorded for a meeting or no transcription engine is loaded. A fault inside a pass is logged
// and the worker goes on.
#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "vistrel/runtime/clock.hpp"
#include "vistrel/runtime/task.hpp"

namespace vistrel::audio::audio_manager {

inline constexpr runtime::Duration RECONCILIATION_PERIOD = std::chrono::seconds(120);

// What the worker holds, bound by the audio manager when it spawns it.
struct ReconciliationHandles {
  // The meeting detector's is_audio_active; empty when there is no detector.
  std::function<boost::asio::awaitable<bool>()> is_audio_active;
  // Takes the engine slot's read lock and answers a lease that holds it until destroyed;
  // nullptr when no engine is loaded.
  std::function<boost::asio::awaitable<std::shared_ptr<void>>()> lock_engine;
  // Clones the shared component out of the manager state (its read lock held only for the
  // clone) and runs run_reconciliation_sweep with the engine under `lease`; the chunk count.
  std::function<boost::asio::awaitable<std::uint64_t>(const std::shared_ptr<void>& lease)> sweep;
  runtime::Duration period = RECONCILIATION_PERIOD;
};

// The text of a fault: what() of a standard exception, else "unknown cause".
std::string panic_message(const std::exception_ptr& e);

// One pass (steps after the wait), with its fault guard; cancellation passes through.
boost::asio::awaitable<void> run_reconciliation_pass(const ReconciliationHandles& h);
// The task body: wait, pass, forever.
boost::asio::awaitable<void> background_reconciliation_worker(ReconciliationHandles h);
// Spawns the worker on the current runtime; the audio manager keeps the handle and aborts it on stop.
runtime::JoinHandle<void> spawn_reconciliation_worker(ReconciliationHandles h);

}  // namespace vistrel::audio::audio_manager
