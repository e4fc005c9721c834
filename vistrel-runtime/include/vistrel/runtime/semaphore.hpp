#pragma once
// Counting semaphore with strict FIFO hand-off: permits go to waiters in arrival order, and a
// newcomer never overtakes a queued waiter even when permits are free.
#include <cstddef>
#include <deque>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>

#include <boost/asio/awaitable.hpp>

#include "vistrel/runtime/clock.hpp"
#include "vistrel/runtime/detail/waiter.hpp"
#include "vistrel/runtime/error.hpp"

namespace vistrel::runtime {

class Semaphore;

// RAII ownership of `count` permits; returns them on destruction. The semaphore must outlive it.
class SemaphorePermit {
 public:
  SemaphorePermit() = default;
  SemaphorePermit(SemaphorePermit&& o) noexcept;
  SemaphorePermit& operator=(SemaphorePermit&& o) noexcept;
  ~SemaphorePermit();
  std::size_t count() const { return count_; }
  // Keeps the permits out of the semaphore for good.
  void forget() {
    count_ = 0;
    sem_ = nullptr;
  }
  void release();

 private:
  friend class Semaphore;
  SemaphorePermit(Semaphore* sem, std::size_t count) : sem_(sem), count_(count) {}
  Semaphore* sem_ = nullptr;
  std::size_t count_ = 0;
};

class Semaphore {
 public:
  explicit Semaphore(std::size_t permits);
  Semaphore(const Semaphore&) = delete;
  Semaphore& operator=(const Semaphore&) = delete;
  ~Semaphore();

  // Waits for `n` permits. Errors: closed.
  boost::asio::awaitable<std::expected<SemaphorePermit, RuntimeError>> acquire(std::size_t n = 1);
  // Errors: timed_out, closed.
  boost::asio::awaitable<std::expected<SemaphorePermit, RuntimeError>> acquire_for(Duration d, std::size_t n = 1);
  boost::asio::awaitable<std::expected<SemaphorePermit, RuntimeError>> acquire_until(Instant deadline,
                                                                                     std::size_t n = 1);
  // Without waiting; fails (empty) when queued waiters exist or too few permits are free. Errors: empty, closed.
  std::expected<SemaphorePermit, RuntimeError> try_acquire(std::size_t n = 1);

  void add_permits(std::size_t n);
  std::size_t available_permits() const;
  // Acquirers waiting in the queue (diagnostics and tests).
  std::size_t queued() const;
  // Fails every waiting and later acquire with `closed`; permits held stay valid.
  void close();
  bool is_closed() const;

 private:
  friend class SemaphorePermit;
  struct Entry {
    std::shared_ptr<detail::Waiter> waiter;
    std::size_t needed;
  };
  boost::asio::awaitable<std::expected<SemaphorePermit, RuntimeError>> acquire_impl(std::size_t n,
                                                                                    std::optional<Instant> deadline);
  void release(std::size_t n);
  void grant_locked();

  mutable std::mutex mutex_;
  std::size_t permits_;
  bool closed_ = false;
  std::deque<Entry> queue_;
};

}  // namespace vistrel::runtime
