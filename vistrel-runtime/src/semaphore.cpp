#include "vistrel/runtime/semaphore.hpp"

#include <algorithm>

#include "vistrel/runtime/time.hpp"

namespace vistrel::runtime {

SemaphorePermit::SemaphorePermit(SemaphorePermit&& o) noexcept : sem_(o.sem_), count_(o.count_) {
  o.sem_ = nullptr;
  o.count_ = 0;
}

SemaphorePermit& SemaphorePermit::operator=(SemaphorePermit&& o) noexcept {
  if (this != &o) {
    release();
    sem_ = o.sem_;
    count_ = o.count_;
    o.sem_ = nullptr;
    o.count_ = 0;
  }
  return *this;
}

SemaphorePermit::~SemaphorePermit() { release(); }

void SemaphorePermit::release() {
  if (sem_ && count_ > 0) sem_->release(count_);
  sem_ = nullptr;
  count_ = 0;
}

Semaphore::Semaphore(std::size_t permits) : permits_(permits) {}

Semaphore::~Semaphore() { close(); }

// Hands free permits to the queue head while it can be served (strict FIFO: a head that needs
// more than is free blocks those behind it).
void Semaphore::grant_locked() {
  while (!queue_.empty() && permits_ >= queue_.front().needed) {
    Entry e = std::move(queue_.front());
    queue_.pop_front();
    if (detail::wake(*e.waiter, 1)) permits_ -= e.needed;
  }
}

void Semaphore::release(std::size_t n) {
  std::lock_guard lk(mutex_);
  permits_ += n;
  grant_locked();
}

void Semaphore::add_permits(std::size_t n) { release(n); }

std::size_t Semaphore::available_permits() const {
  std::lock_guard lk(mutex_);
  return permits_;
}

std::size_t Semaphore::queued() const {
  std::lock_guard lk(mutex_);
  return queue_.size();
}

void Semaphore::close() {
  std::lock_guard lk(mutex_);
  closed_ = true;
  for (auto& e : queue_) detail::wake(*e.waiter, 0);
  queue_.clear();
}

bool Semaphore::is_closed() const {
  std::lock_guard lk(mutex_);
  return closed_;
}

std::expected<SemaphorePermit, RuntimeError> Semaphore::try_acquire(std::size_t n) {
  std::lock_guard lk(mutex_);
  if (closed_) return std::unexpected(RuntimeError::make(ErrorKind::closed, "semaphore acquire"));
  if (!queue_.empty() || permits_ < n)
    return std::unexpected(RuntimeError::make(ErrorKind::empty, "semaphore try_acquire"));
  permits_ -= n;
  return SemaphorePermit(this, n);
}

boost::asio::awaitable<std::expected<SemaphorePermit, RuntimeError>> Semaphore::acquire(std::size_t n) {
  return acquire_impl(n, std::nullopt);
}

boost::asio::awaitable<std::expected<SemaphorePermit, RuntimeError>> Semaphore::acquire_until(Instant deadline,
                                                                                              std::size_t n) {
  return acquire_impl(n, deadline);
}

boost::asio::awaitable<std::expected<SemaphorePermit, RuntimeError>> Semaphore::acquire_for(Duration d, std::size_t n) {
  Instant deadline = (co_await now()) + d;
  co_return co_await acquire_impl(n, deadline);
}

boost::asio::awaitable<std::expected<SemaphorePermit, RuntimeError>> Semaphore::acquire_impl(
    std::size_t n, std::optional<Instant> deadline) {
  std::shared_ptr<detail::Waiter> w;
  {
    std::lock_guard lk(mutex_);
    if (closed_) co_return std::unexpected(RuntimeError::make(ErrorKind::closed, "semaphore acquire"));
    if (queue_.empty() && permits_ >= n) {
      permits_ -= n;
      co_return SemaphorePermit(this, n);
    }
    w = detail::make_waiter();
    queue_.push_back(Entry{w, n});
  }
  auto st = co_await detail::wait(w, deadline);
  if (st == detail::WaitStatus::woken) {
    if (detail::woken_value(*w) == 1) co_return SemaphorePermit(this, n);
    co_return std::unexpected(RuntimeError::make(ErrorKind::closed, "semaphore acquire"));
  }
  {
    std::lock_guard lk(mutex_);
    auto it = std::find_if(queue_.begin(), queue_.end(), [&](const Entry& e) { return e.waiter == w; });
    if (it != queue_.end()) queue_.erase(it);
    // A head that left may have been what blocked the waiters behind it.
    grant_locked();
  }
  if (st == detail::WaitStatus::cancelled) detail::throw_cancelled();
  co_return std::unexpected(RuntimeError::make(ErrorKind::timed_out, "semaphore acquire"));
}

}  // namespace vistrel::runtime
