#include "vistrel/runtime/clock.hpp"

#include <condition_variable>
#include <map>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/execution/context.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/steady_timer.hpp>

#include "vistrel/runtime/virtual_clock.hpp"

#include "internal.hpp"

namespace asio = boost::asio;

namespace vistrel::runtime {
namespace detail {

asio::execution_context& context_of(const asio::any_io_executor& ex) {
  return asio::query(ex, asio::execution::context);
}

}  // namespace detail

namespace {

class RealTimer final : public TimerHandle {
 public:
  explicit RealTimer(const asio::any_io_executor& ex) : timer_(ex) {}
  void start(Instant deadline, std::function<void()> fire, std::shared_ptr<RealTimer> self) {
    std::lock_guard lk(mutex_);
    if (cancelled_) return;
    timer_.expires_at(deadline);
    timer_.async_wait([self = std::move(self), fire = std::move(fire)](const boost::system::error_code& ec) {
      if (ec) return;
      {
        std::lock_guard lk(self->mutex_);
        if (self->cancelled_) return;
        self->cancelled_ = true;
      }
      fire();
    });
  }
  void cancel() override {
    std::lock_guard lk(mutex_);
    if (cancelled_) return;
    cancelled_ = true;
    timer_.cancel();
  }

 private:
  std::mutex mutex_;
  bool cancelled_ = false;
  asio::steady_timer timer_;
};

class RealClock final : public Clock {
 public:
  Instant now() const override { return std::chrono::steady_clock::now(); }
  SystemTime system_now() const override { return std::chrono::system_clock::now(); }
  std::shared_ptr<TimerHandle> arm(const asio::any_io_executor& ex, Instant deadline,
                                   std::function<void()> fire) override {
    auto t = std::make_shared<RealTimer>(ex);
    t->start(deadline, std::move(fire), t);
    return t;
  }
};

}  // namespace

std::shared_ptr<Clock> real_clock() {
  static const std::shared_ptr<Clock> clock = std::make_shared<RealClock>();
  return clock;
}

std::shared_ptr<Clock> shared_clock_for(const asio::any_io_executor& ex) {
  auto& ctx = detail::context_of(ex);
  if (asio::has_service<detail::ClockService>(ctx)) {
    if (auto c = asio::use_service<detail::ClockService>(ctx).get()) return c;
  }
  return real_clock();
}

Clock& clock_for(const asio::any_io_executor& ex) {
  auto& ctx = detail::context_of(ex);
  if (asio::has_service<detail::ClockService>(ctx)) {
    // The service keeps the clock alive as long as the context lives.
    if (auto c = asio::use_service<detail::ClockService>(ctx).get()) return *c;
  }
  return *real_clock();
}

void set_clock(asio::execution_context& ctx, std::shared_ptr<Clock> clock) {
  asio::use_service<detail::ClockService>(ctx).set(std::move(clock));
}

// ---- VirtualClock ----

struct VirtualClock::State {
  mutable std::mutex mutex;
  mutable std::condition_variable armed;
  Instant now;
  SystemTime system_now;
  std::uint64_t next_id = 1;
  std::map<std::pair<Instant, std::uint64_t>, std::function<void()>> timers;
};

namespace {
class VirtualTimer final : public TimerHandle {
 public:
  VirtualTimer(std::weak_ptr<VirtualClock::State> st, Instant deadline, std::uint64_t id)
      : st_(std::move(st)), key_(deadline, id) {}
  void cancel() override;

 private:
  std::weak_ptr<VirtualClock::State> st_;
  std::pair<Instant, std::uint64_t> key_;
};
}  // namespace

VirtualClock::VirtualClock(Instant start, SystemTime system_start) : state_(std::make_shared<State>()) {
  state_->now = start;
  state_->system_now = system_start;
}

Instant VirtualClock::now() const {
  std::lock_guard lk(state_->mutex);
  return state_->now;
}

SystemTime VirtualClock::system_now() const {
  std::lock_guard lk(state_->mutex);
  return state_->system_now;
}

std::shared_ptr<TimerHandle> VirtualClock::arm(const asio::any_io_executor&, Instant deadline,
                                               std::function<void()> fire) {
  std::lock_guard lk(state_->mutex);
  auto id = state_->next_id++;
  state_->timers.emplace(std::make_pair(deadline, id), std::move(fire));
  state_->armed.notify_all();
  return std::make_shared<VirtualTimer>(state_, deadline, id);
}

void VirtualTimer::cancel() {
  if (auto st = st_.lock()) {
    std::lock_guard lk(st->mutex);
    st->timers.erase(key_);
  }
}

void VirtualClock::advance(Duration d) { advance_to(now() + d); }

void VirtualClock::advance_to(Instant t) {
  for (;;) {
    std::function<void()> fire;
    {
      std::lock_guard lk(state_->mutex);
      auto it = state_->timers.begin();
      if (it == state_->timers.end() || it->first.first > t) {
        if (t > state_->now) {
          state_->system_now += std::chrono::duration_cast<SystemTime::duration>(t - state_->now);
          state_->now = t;
        }
        return;
      }
      if (it->first.first > state_->now) {
        state_->system_now += std::chrono::duration_cast<SystemTime::duration>(it->first.first - state_->now);
        state_->now = it->first.first;
      }
      fire = std::move(it->second);
      state_->timers.erase(it);
    }
    fire();
  }
}

bool VirtualClock::advance_to_next() {
  auto next = next_deadline();
  if (!next) return false;
  advance_to(std::max(*next, now()));
  return true;
}

void VirtualClock::set_system_time(SystemTime t) {
  std::lock_guard lk(state_->mutex);
  state_->system_now = t;
}

std::size_t VirtualClock::pending_timers() const {
  std::lock_guard lk(state_->mutex);
  return state_->timers.size();
}

std::optional<Instant> VirtualClock::next_deadline() const {
  std::lock_guard lk(state_->mutex);
  if (state_->timers.empty()) return std::nullopt;
  return state_->timers.begin()->first.first;
}

bool VirtualClock::wait_for_timers(std::size_t n, std::chrono::milliseconds real_timeout) const {
  std::unique_lock lk(state_->mutex);
  return state_->armed.wait_for(lk, real_timeout, [&] { return state_->timers.size() >= n; });
}

}  // namespace vistrel::runtime
