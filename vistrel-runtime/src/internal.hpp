#pragma once
// Services the runtime keeps on an execution context, and the runtime core.
#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include <boost/asio/execution_context.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>

#include "vistrel/runtime/clock.hpp"

namespace vistrel::runtime::detail {

boost::asio::execution_context& context_of(const boost::asio::any_io_executor& ex);
// Creates the waiter registry of `ctx` now. Services shut down newest first, so a service made
// after it (the blocking pool) stops before parked coroutines are destroyed.
void ensure_waiter_service(boost::asio::execution_context& ctx);

// The clock of one execution context.
class ClockService : public boost::asio::execution_context::service {
 public:
  static inline boost::asio::execution_context::id id;
  explicit ClockService(boost::asio::execution_context& ctx) : service(ctx) {}
  void set(std::shared_ptr<Clock> c) {
    std::lock_guard lk(mutex_);
    clock_ = std::move(c);
  }
  std::shared_ptr<Clock> get() const {
    std::lock_guard lk(mutex_);
    return clock_;
  }

 private:
  void shutdown() override {}
  mutable std::mutex mutex_;
  std::shared_ptr<Clock> clock_;
};

struct RuntimeCore;

// The blocking pool of one execution context: the runtime's own, or (for a bare io_context) a small
// pool made on first use and joined when the context shuts down.
class BlockingService : public boost::asio::execution_context::service {
 public:
  static inline boost::asio::execution_context::id id;
  explicit BlockingService(boost::asio::execution_context& ctx) : service(ctx) { ensure_waiter_service(ctx); }
  ~BlockingService() override;
  void install(boost::asio::thread_pool* pool, std::weak_ptr<RuntimeCore> core);
  // Posts `job` to the pool; false when the context is shutting down.
  bool post(std::move_only_function<void()> job);

 private:
  void shutdown() override;
  std::mutex mutex_;
  boost::asio::thread_pool* pool_ = nullptr;
  std::unique_ptr<boost::asio::thread_pool> own_;
  std::weak_ptr<RuntimeCore> core_;
  bool down_ = false;
};

struct RuntimeCore : std::enable_shared_from_this<RuntimeCore> {
  std::mutex mutex;  // guards ioc's existence for handles
  std::unique_ptr<boost::asio::io_context> ioc;
  std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> guard;
  std::unique_ptr<boost::asio::thread_pool> pool;
  std::vector<std::thread> workers;
  std::shared_ptr<Clock> clock;
  std::size_t worker_count = 0;
  std::atomic<bool> stopped{false};
};

// The runtime whose thread this is (workers and pool threads).
RuntimeCore* current_core();
void set_current_core(RuntimeCore* core);

}  // namespace vistrel::runtime::detail
