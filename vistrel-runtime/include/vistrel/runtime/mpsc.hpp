#pragma once
// Bounded multi-producer, single-consumer channel.
//
//   auto [tx, rx] = mpsc::channel<Op>(256);
//   co_await tx.send(op);               // waits while full (FIFO among senders)
//   tx.try_send(op);                    // full / closed at once
//   co_await tx.send_for(op, 30s);      // timed_out when it stays full
//   while (auto op = co_await rx.recv()) { ... }   // nullopt once every Sender is gone (or closed) and drained
//   auto r = co_await rx.recv_for(100ms);  // r.status: value / timed_out / disconnected
//
// Capacity 0 is a rendezvous channel: a send succeeds only while the receiver waits in a receive.
//
// Senders are copyable; the channel closes for the receiver when the last one is destroyed.
// Destroying the Receiver (or close()) fails waiting and later sends with ErrorKind::closed.
//
//   auto [tx, rx] = mpsc::unbounded_channel<std::string>();
//   tx.send(line);                      // never waits; closed once the receiver is gone
#include <cstddef>
#include <cstdint>
#include <deque>
#include <expected>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "vistrel/runtime/clock.hpp"
#include "vistrel/runtime/detail/waiter.hpp"
#include "vistrel/runtime/error.hpp"
#include "vistrel/runtime/semaphore.hpp"
#include "vistrel/runtime/time.hpp"

namespace vistrel::runtime::mpsc {

template <class T>
class Sender;
template <class T>
class Receiver;

enum class RecvStatus : std::uint8_t { value, timed_out, disconnected };

// The outcome of a receive with a deadline; `value` is set exactly when status is value.
template <class T>
struct RecvResult {
  RecvStatus status = RecvStatus::disconnected;
  std::optional<T> value;
};

namespace detail {
template <class T>
struct Shared {
  explicit Shared(std::size_t cap) : capacity(cap), slots(cap), rendezvous(cap == 0) {}
  const std::size_t capacity;
  Semaphore slots;  // free room; a sender takes one, the receiver gives it back
  std::mutex mutex;
  std::deque<T> queue;
  std::size_t senders = 0;
  bool receiver_closed = false;
  runtime::detail::WaitList receiver;
  // Rendezvous: the waiting receiver offers one slot while it waits.
  const bool rendezvous;
  bool offered = false;
};
}  // namespace detail

template <class T>
class Sender {
 public:
  Sender(const Sender& o) : sh_(o.sh_) { attach(); }
  Sender(Sender&& o) noexcept = default;
  Sender& operator=(const Sender& o) {
    if (this != &o) {
      detach();
      sh_ = o.sh_;
      attach();
    }
    return *this;
  }
  Sender& operator=(Sender&& o) noexcept {
    if (this != &o) {
      detach();
      sh_ = std::move(o.sh_);
    }
    return *this;
  }
  ~Sender() { detach(); }

  // Waits for room. Errors: closed.
  boost::asio::awaitable<std::expected<void, RuntimeError>> send(T value) {
    return send_impl(sh_, std::move(value), std::nullopt);
  }
  // Errors: timed_out (value dropped), closed.
  boost::asio::awaitable<std::expected<void, RuntimeError>> send_until(T value, Instant deadline) {
    return send_impl(sh_, std::move(value), deadline);
  }
  boost::asio::awaitable<std::expected<void, RuntimeError>> send_for(T value, Duration d) {
    return send_for_impl(sh_, std::move(value), d);
  }
  // Errors: full, closed.
  std::expected<void, RuntimeError> try_send(T value) {
    auto permit = sh_->slots.try_acquire();
    if (!permit) {
      return std::unexpected(RuntimeError::make(
          permit.error().kind == ErrorKind::closed ? ErrorKind::closed : ErrorKind::full, "mpsc try_send"));
    }
    permit->forget();
    return push(*sh_, std::move(value));
  }
  // All of `values`, or none when there is not room for all. Errors: full, closed.
  std::expected<void, RuntimeError> try_send_many(std::vector<T>& values) {
    if (values.empty()) return {};
    auto permit = sh_->slots.try_acquire(values.size());
    if (!permit) {
      return std::unexpected(RuntimeError::make(
          permit.error().kind == ErrorKind::closed ? ErrorKind::closed : ErrorKind::full, "mpsc try_send_many"));
    }
    permit->forget();
    std::lock_guard lk(sh_->mutex);
    if (sh_->receiver_closed) {
      values.clear();
      return std::unexpected(RuntimeError::make(ErrorKind::closed, "mpsc send"));
    }
    for (auto& v : values) sh_->queue.push_back(std::move(v));
    values.clear();
    sh_->receiver.wake_one();
    return {};
  }
  bool is_closed() const {
    std::lock_guard lk(sh_->mutex);
    return sh_->receiver_closed;
  }
  std::size_t capacity() const { return sh_->capacity; }

 private:
  template <class U>
  friend std::pair<Sender<U>, Receiver<U>> channel(std::size_t);
  explicit Sender(std::shared_ptr<detail::Shared<T>> sh) : sh_(std::move(sh)) { attach(); }

  void attach() {
    if (!sh_) return;
    std::lock_guard lk(sh_->mutex);
    ++sh_->senders;
  }
  void detach() {
    if (!sh_) return;
    std::lock_guard lk(sh_->mutex);
    if (--sh_->senders == 0) sh_->receiver.wake_all();
  }
  static std::expected<void, RuntimeError> push(detail::Shared<T>& sh, T&& value) {
    std::lock_guard lk(sh.mutex);
    if (sh.receiver_closed) return std::unexpected(RuntimeError::make(ErrorKind::closed, "mpsc send"));
    sh.queue.push_back(std::move(value));
    sh.receiver.wake_one();
    return {};
  }
  static boost::asio::awaitable<std::expected<void, RuntimeError>> send_impl(std::shared_ptr<detail::Shared<T>> sh,
                                                                             T value, std::optional<Instant> deadline) {
    // Plain statements: GCC 12 mishandles co_await inside a conditional expression.
    std::expected<SemaphorePermit, RuntimeError> permit;
    if (deadline) {
      permit = co_await sh->slots.acquire_until(*deadline);
    } else {
      permit = co_await sh->slots.acquire();
    }
    if (!permit) {
      co_return std::unexpected(RuntimeError::make(permit.error().kind, "mpsc send"));
    }
    permit->forget();
    co_return push(*sh, std::move(value));
  }

  static boost::asio::awaitable<std::expected<void, RuntimeError>> send_for_impl(std::shared_ptr<detail::Shared<T>> sh,
                                                                                 T value, Duration d) {
    Instant deadline = (co_await runtime::now()) + d;
    co_return co_await send_impl(std::move(sh), std::move(value), deadline);
  }

  std::shared_ptr<detail::Shared<T>> sh_;
};

template <class T>
class Receiver {
 public:
  Receiver(Receiver&&) noexcept = default;
  Receiver& operator=(Receiver&& o) noexcept {
    if (this != &o) {
      close_and_drop();
      sh_ = std::move(o.sh_);
    }
    return *this;
  }
  Receiver(const Receiver&) = delete;
  ~Receiver() { close_and_drop(); }

  // The next value; nullopt once the channel is closed and drained.
  boost::asio::awaitable<std::optional<T>> recv() {
    RecvResult<T> r = co_await recv_impl(sh_, std::nullopt);
    co_return std::move(r.value);
  }
  // The next value, or timed_out once `deadline` passed, or disconnected once the channel is
  // closed and drained.
  boost::asio::awaitable<RecvResult<T>> recv_until(Instant deadline) { return recv_impl(sh_, deadline); }
  boost::asio::awaitable<RecvResult<T>> recv_for(Duration d) { return recv_for_impl(sh_, d); }
  // Waits for at least one value, then moves up to `limit` queued values into `out`.
  // Returns how many were added; 0 once the channel is closed and drained.
  boost::asio::awaitable<std::size_t> recv_many(std::vector<T>& out, std::size_t limit) {
    if (limit == 0) co_return 0;
    auto first = co_await recv();
    if (!first) co_return 0;
    out.push_back(std::move(*first));
    std::size_t n = 1;
    {
      std::lock_guard lk(sh_->mutex);
      while (n < limit && !sh_->queue.empty()) {
        out.push_back(std::move(sh_->queue.front()));
        sh_->queue.pop_front();
        ++n;
      }
    }
    if (n > 1 && !sh_->rendezvous) sh_->slots.add_permits(n - 1);
    co_return n;
  }
  // Moves up to `limit` queued values into `out` without waiting; returns how many.
  std::size_t try_recv_many(std::vector<T>& out, std::size_t limit) {
    if (limit == 0) return 0;
    if (sh_->rendezvous) {
      auto v = try_recv();
      if (!v) return 0;
      out.push_back(std::move(*v));
      return 1;
    }
    std::size_t n = 0;
    {
      std::lock_guard lk(sh_->mutex);
      while (n < limit && !sh_->queue.empty()) {
        out.push_back(std::move(sh_->queue.front()));
        sh_->queue.pop_front();
        ++n;
      }
    }
    if (n > 0) sh_->slots.add_permits(n);
    return n;
  }
  // Errors: empty (senders alive), closed (closed and drained).
  std::expected<T, RuntimeError> try_recv() {
    std::unique_lock lk(sh_->mutex);
    if (!sh_->queue.empty()) {
      T v(std::move(sh_->queue.front()));
      sh_->queue.pop_front();
      give_back_slot_locked(*sh_, lk);
      return v;
    }
    bool closed = sh_->senders == 0 || sh_->receiver_closed;
    return std::unexpected(RuntimeError::make(closed ? ErrorKind::closed : ErrorKind::empty, "mpsc try_recv"));
  }
  // Stops accepting values; what is queued can still be received.
  void close() {
    {
      std::lock_guard lk(sh_->mutex);
      sh_->receiver_closed = true;
    }
    sh_->slots.close();
  }
  std::size_t size() const {
    std::lock_guard lk(sh_->mutex);
    return sh_->queue.size();
  }

 private:
  template <class U>
  friend std::pair<Sender<U>, Receiver<U>> channel(std::size_t);
  explicit Receiver(std::shared_ptr<detail::Shared<T>> sh) : sh_(std::move(sh)) {}

  // After taking a value: a bounded channel frees its slot; in a rendezvous the offer was used.
  static void give_back_slot_locked(detail::Shared<T>& sh, std::unique_lock<std::mutex>& lk) {
    if (sh.rendezvous) {
      sh.offered = false;
      lk.unlock();
      return;
    }
    lk.unlock();
    sh.slots.add_permits(1);
  }
  // A rendezvous receiver that stops waiting takes its unused offer back (a sender that already
  // took it is pushing; its value waits for the next receive).
  static void withdraw_offer_locked(detail::Shared<T>& sh) {
    if (!sh.rendezvous || !sh.offered) return;
    sh.offered = false;
    if (auto p = sh.slots.try_acquire()) p->forget();
  }

  static boost::asio::awaitable<RecvResult<T>> recv_impl(std::shared_ptr<detail::Shared<T>> sh,
                                                         std::optional<Instant> deadline) {
    for (;;) {
      std::shared_ptr<runtime::detail::Waiter> w;
      {
        std::unique_lock lk(sh->mutex);
        if (!sh->queue.empty()) {
          RecvResult<T> r{RecvStatus::value, std::optional<T>(std::move(sh->queue.front()))};
          sh->queue.pop_front();
          give_back_slot_locked(*sh, lk);
          co_return r;
        }
        if (sh->senders == 0 || sh->receiver_closed) {
          withdraw_offer_locked(*sh);
          co_return RecvResult<T>{RecvStatus::disconnected, std::nullopt};
        }
        w = sh->receiver.add();
        if (sh->rendezvous && !sh->offered) {
          sh->offered = true;
          sh->slots.add_permits(1);
        }
      }
      const auto status = co_await runtime::detail::wait(w, deadline);
      if (status == runtime::detail::WaitStatus::woken) continue;
      std::unique_lock lk(sh->mutex);
      sh->receiver.remove(w.get());
      withdraw_offer_locked(*sh);
      if (status == runtime::detail::WaitStatus::cancelled) {
        lk.unlock();
        runtime::detail::throw_cancelled();
      }
      if (!sh->queue.empty()) {  // arrived together with the deadline
        RecvResult<T> r{RecvStatus::value, std::optional<T>(std::move(sh->queue.front()))};
        sh->queue.pop_front();
        give_back_slot_locked(*sh, lk);
        co_return r;
      }
      co_return RecvResult<T>{RecvStatus::timed_out, std::nullopt};
    }
  }
  static boost::asio::awaitable<RecvResult<T>> recv_for_impl(std::shared_ptr<detail::Shared<T>> sh, Duration d) {
    Instant deadline = (co_await runtime::now()) + d;
    co_return co_await recv_impl(std::move(sh), deadline);
  }

  void close_and_drop() {
    if (!sh_) return;
    close();
    std::deque<T> drop;
    std::lock_guard lk(sh_->mutex);
    drop.swap(sh_->queue);
  }
  std::shared_ptr<detail::Shared<T>> sh_;
};

// A channel holding at most `capacity` values; 0 makes a rendezvous channel.
template <class T>
std::pair<Sender<T>, Receiver<T>> channel(std::size_t capacity) {
  auto sh = std::make_shared<detail::Shared<T>>(capacity);
  return {Sender<T>(sh), Receiver<T>(sh)};
}

// The sending end of a channel without a bound: a send never waits, so a producer that must not
// stall (a child's output reader, say) can always hand its value over. Copyable.
template <class T>
class UnboundedSender {
 public:
  explicit UnboundedSender(Sender<T> inner) : inner_(std::move(inner)) {}
  // Errors: closed (the receiver is gone; the value is dropped).
  std::expected<void, RuntimeError> send(T value) { return inner_.try_send(std::move(value)); }
  // All of `values` in order with one wake-up of the receiver (a burst costs one hand-over, not
  // one per value); `values` is left empty. Errors: closed (the values are dropped).
  std::expected<void, RuntimeError> send_many(std::vector<T>& values) { return inner_.try_send_many(values); }
  bool is_closed() const { return inner_.is_closed(); }

 private:
  Sender<T> inner_;
};

template <class T>
std::pair<UnboundedSender<T>, Receiver<T>> unbounded_channel() {
  // Every receive gives its slot back, so the count never grows past this start value.
  auto [tx, rx] = channel<T>(std::numeric_limits<std::size_t>::max() / 4);
  return {UnboundedSender<T>(std::move(tx)), std::move(rx)};
}

}  // namespace vistrel::runtime::mpsc
