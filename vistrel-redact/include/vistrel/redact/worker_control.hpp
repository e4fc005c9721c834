#pragma once
// What a background redaction worker shares with its owner: a stop flag that also cuts its
// waits short, a pause for the vault (the worker finishes its batch and waits), and the end of
// the task, which shutdown waits for before the database closes.
#include <chrono>
#include <memory>
#include <mutex>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "vistrel/runtime/cancellation.hpp"
#include "vistrel/runtime/clock.hpp"
#include "vistrel/runtime/notify.hpp"

namespace vistrel::vault {
class VaultParticipant;
}

namespace vistrel::redact {

class WorkerControl {
 public:
  WorkerControl() = default;
  WorkerControl(const WorkerControl&) = delete;
  WorkerControl& operator=(const WorkerControl&) = delete;

  // ---- the owner's side ----
  void request_stop();
  bool stop_requested() const { return stop_.is_cancelled(); }
  const runtime::CancellationToken& stop_token() const { return stop_; }
  // Completes once the worker is outside a batch and will start no other until resume() (or
  // at once when it is not running).
  boost::asio::awaitable<void> pause();
  void resume();
  bool paused() const;
  // True once the worker's task has ended, false when `limit` (real time) passed first.
  boost::asio::awaitable<bool> wait_finished(runtime::Duration limit);
  bool finished() const;

  // ---- the worker's side ----
  // Waits while paused; false when stopping (then no batch starts). True: a batch runs until end_batch().
  boost::asio::awaitable<bool> begin_batch();
  void end_batch();
  // Sleeps `d`, woken early by a stop; false when stopping.
  boost::asio::awaitable<bool> sleep(runtime::Duration d);
  // The task's last act.
  void mark_finished();

 private:
  runtime::CancellationToken stop_;
  mutable std::mutex mu_;
  bool paused_ = false;
  bool in_batch_ = false;
  bool finished_ = false;
  runtime::Notify changed_;  // pause/resume/stop: wakes a waiting worker
  runtime::Notify idle_;     // the batch ended: wakes a pausing owner
};

// The worker as one of the vault's participants: stop() pauses it, start() resumes it.
std::shared_ptr<vault::VaultParticipant> make_worker_participant(std::string name,
                                                                 std::shared_ptr<WorkerControl> control);

// Stops the worker and waits at most `limit` for its task to end; false (with a warning naming
// `name`) when it did not.
boost::asio::awaitable<bool> stop_worker(std::shared_ptr<WorkerControl> control, std::string name,
                                         runtime::Duration limit = std::chrono::seconds(5));

}  // namespace vistrel::redact
