#include "vistrel/redact/worker_control.hpp"

#include <thread>

#include "vistrel/runtime/log.hpp"
#include "vistrel/runtime/task.hpp"
#include "vistrel/runtime/time.hpp"
#include "vistrel/vault/manager.hpp"

namespace vistrel::redact {

namespace {
constexpr std::string_view kTarget = "vistrel_redact::worker";
}

void WorkerControl::request_stop() {
  stop_.cancel();
  changed_.notify_waiters();
  changed_.notify_one();
}

boost::asio::awaitable<void> WorkerControl::pause() {
  {
    std::lock_guard lk(mu_);
    paused_ = true;
  }
  changed_.notify_waiters();
  for (;;) {
    {
      std::lock_guard lk(mu_);
      if (!in_batch_ || finished_) co_return;
    }
    // The batch's end wakes us; the bound only covers a notification lost to the race above.
    co_await idle_.notified_for(std::chrono::milliseconds(50));
  }
}

void WorkerControl::resume() {
  {
    std::lock_guard lk(mu_);
    paused_ = false;
  }
  changed_.notify_waiters();
  changed_.notify_one();
}

bool WorkerControl::paused() const {
  std::lock_guard lk(mu_);
  return paused_;
}

bool WorkerControl::finished() const {
  std::lock_guard lk(mu_);
  return finished_;
}

boost::asio::awaitable<bool> WorkerControl::wait_finished(runtime::Duration limit) {
  // Real time: shutdown's bound must hold on a runtime whose clock a test drives and nobody moves.
  const auto deadline = std::chrono::steady_clock::now() + limit;
  auto pause = [] { std::this_thread::sleep_for(std::chrono::milliseconds(10)); };
  while (!finished()) {
    if (std::chrono::steady_clock::now() >= deadline) co_return false;
    co_await runtime::spawn_blocking(pause);
  }
  co_return true;
}

boost::asio::awaitable<bool> WorkerControl::begin_batch() {
  for (;;) {
    {
      std::lock_guard lk(mu_);
      if (stop_.is_cancelled()) co_return false;
      if (!paused_) {
        in_batch_ = true;
        co_return true;
      }
    }
    co_await changed_.notified_for(std::chrono::milliseconds(200));
  }
}

void WorkerControl::end_batch() {
  {
    std::lock_guard lk(mu_);
    in_batch_ = false;
  }
  idle_.notify_waiters();
  idle_.notify_one();
}

boost::asio::awaitable<bool> WorkerControl::sleep(runtime::Duration d) {
  if (stop_.is_cancelled()) co_return false;
  auto slept = co_await runtime::with_cancellation(stop_, runtime::sleep_for(d));
  co_return slept.has_value() && !stop_.is_cancelled();
}

void WorkerControl::mark_finished() {
  {
    std::lock_guard lk(mu_);
    finished_ = true;
    in_batch_ = false;
  }
  idle_.notify_waiters();
}

std::shared_ptr<vault::VaultParticipant> make_worker_participant(std::string name,
                                                                 std::shared_ptr<WorkerControl> control) {
  auto stop = [control]() -> boost::asio::awaitable<std::expected<void, std::string>> {
    co_await control->pause();
    co_return std::expected<void, std::string>{};
  };
  auto start = [control]() -> boost::asio::awaitable<std::expected<void, std::string>> {
    control->resume();
    co_return std::expected<void, std::string>{};
  };
  return vault::make_participant(std::move(name), std::move(stop), std::move(start));
}

boost::asio::awaitable<bool> stop_worker(std::shared_ptr<WorkerControl> control, std::string name,
                                         runtime::Duration limit) {
  if (!control) co_return true;
  control->request_stop();
  const bool ended = co_await control->wait_finished(limit);
  if (!ended)
    log::warn(kTarget, "{} did not stop within {} ms; closing the database under it", name,
              std::chrono::duration_cast<std::chrono::milliseconds>(limit).count());
  co_return ended;
}

}  // namespace vistrel::redact
