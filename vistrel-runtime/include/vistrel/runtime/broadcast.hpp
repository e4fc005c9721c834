#pragma once
// Multi-producer, multi-consumer broadcast over a fixed ring of `capacity` values. Every receiver
// sees every value sent after it subscribed. Senders never wait: the newest value overwrites the
// oldest. A receiver that fell behind gets ErrorKind::lagged with `missed` = the number of values
// it lost, then continues with the oldest value still held.
//
//   auto [tx, rx] = broadcast::channel<Event>(16384);
//   tx.send(ev);                               // no_receivers when nobody listens (value dropped)
//   auto r = co_await rx.recv();
//   if (!r && r.error().kind == ErrorKind::lagged) { /* r.error().missed lost */ }
//
// Values are copied to each receiver: hold big payloads through shared_ptr<const X>.
// A slot is released once every receiver that existed when it was sent has read it.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "vistrel/runtime/detail/waiter.hpp"
#include "vistrel/runtime/error.hpp"

namespace vistrel::runtime::broadcast {

template <class T>
class Sender;
template <class T>
class Receiver;

namespace detail {
template <class T>
struct Shared {
  struct Slot {
    std::optional<T> value;
    std::uint64_t seq = 0;
    std::size_t remaining = 0;  // receivers that still have to read it
  };
  explicit Shared(std::size_t cap) : ring(cap) {}
  std::mutex mutex;
  std::vector<Slot> ring;
  std::uint64_t next = 0;  // sequence number of the next value
  std::size_t senders = 0;
  std::size_t receivers = 0;
  runtime::detail::WaitList waiters;

  std::uint64_t oldest() const { return next > ring.size() ? next - ring.size() : 0; }
  // A receiver at `cursor` goes away: its unread slots no longer wait for it.
  void release_from(std::uint64_t cursor) {
    for (std::uint64_t s = std::max(cursor, oldest()); s < next; ++s) {
      auto& slot = ring[s % ring.size()];
      if (slot.seq == s && slot.remaining > 0 && --slot.remaining == 0) slot.value.reset();
    }
  }
};
}  // namespace detail

template <class T>
class Sender {
 public:
  Sender(const Sender& o) : sh_(o.sh_) { attach(); }
  Sender(Sender&&) noexcept = default;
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

  // Stores `value` for every current receiver and wakes them; returns how many there are.
  // Errors: no_receivers (nothing stored).
  std::expected<std::size_t, RuntimeError> send(T value) const {
    std::lock_guard lk(sh_->mutex);
    if (sh_->receivers == 0) return std::unexpected(RuntimeError::make(ErrorKind::no_receivers, "broadcast send"));
    auto& slot = sh_->ring[sh_->next % sh_->ring.size()];
    slot.value.emplace(std::move(value));
    slot.seq = sh_->next;
    slot.remaining = sh_->receivers;
    ++sh_->next;
    sh_->waiters.wake_all();
    return sh_->receivers;
  }
  // A new receiver that starts at the current end (it sees only later values).
  Receiver<T> subscribe() const { return Receiver<T>(sh_); }
  std::size_t receiver_count() const {
    std::lock_guard lk(sh_->mutex);
    return sh_->receivers;
  }
  std::size_t capacity() const { return sh_->ring.size(); }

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
    if (--sh_->senders == 0) sh_->waiters.wake_all();
  }
  std::shared_ptr<detail::Shared<T>> sh_;
};

template <class T>
class Receiver {
 public:
  Receiver(Receiver&& o) noexcept : sh_(std::move(o.sh_)), cursor_(o.cursor_) {}
  Receiver& operator=(Receiver&& o) noexcept {
    if (this != &o) {
      detach();
      sh_ = std::move(o.sh_);
      cursor_ = o.cursor_;
    }
    return *this;
  }
  Receiver(const Receiver&) = delete;
  ~Receiver() { detach(); }

  // The next value. Errors: lagged (with `missed`; the next call returns the oldest held value),
  // closed (every Sender gone and nothing left to read).
  boost::asio::awaitable<std::expected<T, RuntimeError>> recv() {
    for (;;) {
      std::shared_ptr<runtime::detail::Waiter> w;
      {
        std::lock_guard lk(sh_->mutex);
        auto r = take_locked();
        if (r) co_return std::move(*r);
        w = sh_->waiters.add();
      }
      if (co_await runtime::detail::wait(w) == runtime::detail::WaitStatus::cancelled) {
        std::lock_guard lk(sh_->mutex);
        sh_->waiters.remove(w.get());
        runtime::detail::throw_cancelled();
      }
    }
  }
  // Errors: empty, lagged, closed.
  std::expected<T, RuntimeError> try_recv() {
    std::lock_guard lk(sh_->mutex);
    if (auto r = take_locked()) return std::move(*r);
    return std::unexpected(RuntimeError::make(ErrorKind::empty, "broadcast try_recv"));
  }
  // A new receiver on the same channel, starting at the current end.
  Receiver resubscribe() const { return Receiver(sh_); }
  // Values sent but not yet read by this receiver (at most the capacity).
  std::size_t pending() const {
    std::lock_guard lk(sh_->mutex);
    return static_cast<std::size_t>(sh_->next - std::max(cursor_, sh_->oldest()));
  }

 private:
  friend class Sender<T>;
  template <class U>
  friend std::pair<Sender<U>, Receiver<U>> channel(std::size_t);
  explicit Receiver(std::shared_ptr<detail::Shared<T>> sh) : sh_(std::move(sh)) {
    std::lock_guard lk(sh_->mutex);
    ++sh_->receivers;
    cursor_ = sh_->next;
  }
  void detach() {
    if (!sh_) return;
    auto sh = std::move(sh_);  // may be the last reference: keep it past the unlock
    std::lock_guard lk(sh->mutex);
    sh->release_from(cursor_);
    --sh->receivers;
  }
  // nullopt when there is nothing to read yet.
  std::optional<std::expected<T, RuntimeError>> take_locked() {
    auto& sh = *sh_;
    std::uint64_t oldest = sh.oldest();
    if (cursor_ < oldest) {
      RuntimeError e = RuntimeError::make(ErrorKind::lagged, "broadcast recv");
      e.missed = oldest - cursor_;
      cursor_ = oldest;
      return std::unexpected(std::move(e));
    }
    if (cursor_ < sh.next) {
      auto& slot = sh.ring[cursor_ % sh.ring.size()];
      ++cursor_;
      if (--slot.remaining == 0) {
        std::expected<T, RuntimeError> v(std::move(*slot.value));
        slot.value.reset();
        return v;
      }
      return std::expected<T, RuntimeError>(*slot.value);
    }
    if (sh.senders == 0) return std::unexpected(RuntimeError::make(ErrorKind::closed, "broadcast recv"));
    return std::nullopt;
  }

  std::shared_ptr<detail::Shared<T>> sh_;
  std::uint64_t cursor_ = 0;
};

// A broadcast channel holding the last `capacity` (>= 1) values.
template <class T>
std::pair<Sender<T>, Receiver<T>> channel(std::size_t capacity) {
  auto sh = std::make_shared<detail::Shared<T>>(capacity == 0 ? 1 : capacity);
  Sender<T> tx(sh);
  Receiver<T> rx(sh);
  return {std::move(tx), std::move(rx)};
}

}  // namespace vistrel::runtime::broadcast
