#include "vistrel/runtime/detail/waiter.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <unordered_map>
#include <vector>

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/defer.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include "internal.hpp"

namespace asio = boost::asio;

namespace vistrel::runtime::detail {

class WaiterService;

class Waiter {
 public:
  std::mutex mutex;
  std::optional<WaitStatus> status;  // set once the wait ended
  std::uint64_t value = 0;
  bool parked = false;  // wait() was called
  std::move_only_function<void(WaitStatus)> resume;
  asio::any_io_executor executor;  // tracks work while parked
  std::shared_ptr<TimerHandle> timer;
  std::shared_ptr<WaiterService> registry;
};

// Knows every coroutine parked on a waiter of its execution context, so that shutting the context
// down destroys them while it still exists (as Asio does with its own pending operations).
// Every wait passes through here twice, from every worker: the set is split in shards so that
// the workers seldom meet on one lock.
class WaiterRegistry {
 public:
  void add(const std::shared_ptr<Waiter>& w) {
    auto& sh = shard_of(w.get());
    std::lock_guard lk(sh.mutex);
    if (alive_.load(std::memory_order_acquire)) sh.parked.emplace(w.get(), w);
  }
  // Removes `w` and posts its completion, unless the context is going down. Then the coroutine is
  // kept for destruction later: a wake comes under its owner's lock, and destroying the frame there
  // would run destructors that take that same lock.
  // `direct`: the caller is a handler already running on `ex` with no lock held (a real timer's
  // expiry), so the coroutine resumes here, as it would from any Asio operation on its executor.
  void complete(Waiter* w, asio::any_io_executor ex, std::move_only_function<void(WaitStatus)> resume, WaitStatus s,
                bool direct = false) {
    {
      auto& sh = shard_of(w);
      std::lock_guard lk(sh.mutex);
      sh.parked.erase(w);
      // Read under the shard lock: shutdown() clears the flag before it takes the shards.
      if (!alive_.load(std::memory_order_acquire)) {
        std::lock_guard glk(graveyard_mutex_);
        graveyard_.push_back(std::move(resume));
        return;
      }
    }
    if (direct) {
      resume(s);
      return;
    }
    // A continuation of the waking handler: from a worker it waits in that worker's own queue
    // instead of waking an idle one for every hand-off. (Deferred onto the strand it already runs
    // in, it would not: the strand posts its queue anew, which wakes an idle worker.)
    asio::defer(ex, [r = std::move(resume), s]() mutable { r(s); });
  }
  // Destroys the coroutines woken after shutdown, with no lock held; destroying one can wake more.
  void bury() {
    for (;;) {
      std::vector<std::move_only_function<void(WaitStatus)>> dead;
      {
        std::lock_guard lk(graveyard_mutex_);
        dead.swap(graveyard_);
      }
      if (dead.empty()) return;
      dead.clear();
    }
  }
  void shutdown() {
    std::unordered_map<Waiter*, std::weak_ptr<Waiter>> parked;
    alive_.store(false, std::memory_order_release);
    for (auto& sh : shards_) {
      std::lock_guard lk(sh.mutex);
      parked.merge(sh.parked);
      sh.parked.clear();
    }
    for (auto& [raw, weak] : parked) {
      auto w = weak.lock();
      if (!w) continue;
      std::move_only_function<void(WaitStatus)> resume;
      std::shared_ptr<TimerHandle> timer;
      asio::any_io_executor ex;
      {
        std::lock_guard lk(w->mutex);
        if (w->status) continue;
        w->status = WaitStatus::cancelled;
        resume = std::move(w->resume);
        timer = std::move(w->timer);
        ex = std::move(w->executor);
        w->registry.reset();
      }
      if (timer) timer->cancel();
      resume = nullptr;  // destroys the suspended coroutine
    }
    bury();
  }

 protected:
  ~WaiterRegistry() { bury(); }

 private:
  static constexpr std::size_t kShards = 32;
  struct alignas(64) Shard {
    std::mutex mutex;
    std::unordered_map<Waiter*, std::weak_ptr<Waiter>> parked;
  };
  Shard& shard_of(const Waiter* w) {
    // Waiters are heap blocks: the low bits carry no information.
    return shards_[(reinterpret_cast<std::uintptr_t>(w) >> 6) % kShards];
  }

  std::atomic<bool> alive_{true};
  std::array<Shard, kShards> shards_;
  std::mutex graveyard_mutex_;
  std::vector<std::move_only_function<void(WaitStatus)>> graveyard_;
};

class WaiterService : public asio::execution_context::service, public WaiterRegistry {
 public:
  static inline asio::execution_context::id id;
  explicit WaiterService(asio::execution_context& ctx) : service(ctx) {}

 private:
  void shutdown() override { WaiterRegistry::shutdown(); }
};

}  // namespace vistrel::runtime::detail

namespace vistrel::runtime::detail {
namespace {

// Holds the registry alive beside the service, which the context owns.
std::shared_ptr<WaiterService> registry_for(const asio::any_io_executor& ex) {
  // use_service takes the context's service lock; a thread mostly waits on one context.
  thread_local asio::execution_context* cached_ctx = nullptr;
  thread_local WaiterService* cached_svc = nullptr;
  auto& ctx = context_of(ex);
  if (cached_ctx != &ctx) {
    cached_svc = &asio::use_service<WaiterService>(ctx);
    cached_ctx = &ctx;
  }
  auto& svc = *cached_svc;
  // Non-owning: the service lives as long as its context, and the context outlives every
  // completion posted to it.
  return std::shared_ptr<WaiterService>(std::shared_ptr<void>(), &svc);
}

bool finish(Waiter& w, WaitStatus s, std::uint64_t value, bool direct = false) {
  std::move_only_function<void(WaitStatus)> resume;
  std::shared_ptr<TimerHandle> timer;
  std::shared_ptr<WaiterService> registry;
  asio::any_io_executor ex;
  {
    std::lock_guard lk(w.mutex);
    if (w.status) return false;
    w.status = s;
    if (s == WaitStatus::woken) w.value = value;
    resume = std::move(w.resume);
    timer = std::move(w.timer);
    registry = std::move(w.registry);
    ex = std::move(w.executor);
  }
  if (timer && s != WaitStatus::timed_out) timer->cancel();
  if (resume) registry->complete(&w, std::move(ex), std::move(resume), s, direct);
  return true;
}

struct InitiateWait {
  std::shared_ptr<Waiter> w;
  std::optional<Instant> deadline;
  bool cancellable;

  template <class Handler>
  void operator()(Handler handler) {
    auto slot = cancellable ? asio::get_associated_cancellation_slot(handler) : asio::cancellation_slot();
    auto base_ex = asio::get_associated_executor(handler);
    asio::any_io_executor ex = asio::prefer(base_ex, asio::execution::outstanding_work.tracked);
    auto registry = registry_for(ex);

    // Connect cancellation before the waiter can complete, so the completion always finds the
    // slot handler in place and clears it.
    if (slot.is_connected()) {
      slot.assign([w = w](asio::cancellation_type type) {
        if (type != asio::cancellation_type::none) finish(*w, WaitStatus::cancelled, 0);
      });
    }
    std::move_only_function<void(WaitStatus)> resume = [h = std::move(handler), slot](WaitStatus s) mutable {
      auto sl = slot;
      if (sl.is_connected()) sl.clear();
      std::move(h)(s);
    };

    std::unique_lock lk(w->mutex);
    w->parked = true;
    if (!w->status && deadline && clock_for(ex).now() >= *deadline) w->status = WaitStatus::timed_out;
    if (w->status) {
      WaitStatus s = *w->status;
      lk.unlock();
      registry->complete(w.get(), std::move(ex), std::move(resume), s);
      return;
    }
    w->resume = std::move(resume);
    w->executor = ex;
    w->registry = registry;
    if (deadline) {
      std::weak_ptr<Waiter> weak = w;
      auto& clock = clock_for(ex);
      // The real clock fires its handler on `ex` itself (inside the task's strand) with no lock
      // held, so an expired waiter can resume right there instead of being handed on once more.
      const bool direct = &clock == real_clock().get();
      w->timer = clock.arm(ex, *deadline, [weak, direct] {
        if (auto sw = weak.lock()) finish(*sw, WaitStatus::timed_out, 0, direct);
      });
    }
    lk.unlock();
    registry->add(w);
  }
};

}  // namespace

void ensure_waiter_service(asio::execution_context& ctx) { asio::use_service<WaiterService>(ctx); }

std::shared_ptr<Waiter> make_waiter() { return std::make_shared<Waiter>(); }

bool wake(Waiter& w, std::uint64_t value) { return finish(w, WaitStatus::woken, value); }

std::uint64_t woken_value(const Waiter& w) {
  std::lock_guard lk(const_cast<Waiter&>(w).mutex);
  return w.value;
}

asio::awaitable<WaitStatus> wait(std::shared_ptr<Waiter> w, std::optional<Instant> deadline, bool cancellable) {
  return asio::async_initiate<const asio::use_awaitable_t<>&, void(WaitStatus)>(
      InitiateWait{std::move(w), deadline, cancellable}, asio::use_awaitable);
}

void throw_cancelled() { throw boost::system::system_error(asio::error::operation_aborted); }

// ---- WaitList ----

std::shared_ptr<Waiter> WaitList::add() {
  list_.push_back(make_waiter());
  return list_.back();
}

void WaitList::remove(const Waiter* w) {
  auto it = std::find_if(list_.begin(), list_.end(), [w](const auto& p) { return p.get() == w; });
  if (it != list_.end()) list_.erase(it);
}

bool WaitList::wake_one(std::uint64_t value) {
  while (!list_.empty()) {
    auto w = std::move(list_.front());
    list_.pop_front();
    if (wake(*w, value)) return true;
  }
  return false;
}

void WaitList::wake_all(std::uint64_t value) {
  auto list = std::move(list_);
  list_.clear();
  for (auto& w : list) wake(*w, value);
}

}  // namespace vistrel::runtime::detail
