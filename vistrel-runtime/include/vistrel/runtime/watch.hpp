#pragma once
// A single value with a version: the Sender replaces it, receivers read the latest one and can
// wait for the next change. Every send bumps the version (also when the value is equal).
//
//   auto [tx, rx] = watch::channel<PowerProfile>(initial);
//   tx.send(p);                         // stores even when nobody listens
//   co_await rx.changed();              // closed once the Sender is gone and the last version was seen
//   PowerProfile now = rx.borrow_and_update();
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "vistrel/runtime/detail/waiter.hpp"
#include "vistrel/runtime/error.hpp"

namespace vistrel::runtime::watch {

template <class T>
class Sender;
template <class T>
class Receiver;

namespace detail {
template <class T>
struct Shared {
  explicit Shared(T v) : value(std::move(v)) {}
  mutable std::mutex mutex;
  T value;
  std::uint64_t version = 0;
  bool sender_alive = true;
  std::size_t receivers = 0;
  runtime::detail::WaitList waiters;
};
}  // namespace detail

template <class T>
class Sender {
 public:
  Sender(Sender&&) noexcept = default;
  Sender& operator=(Sender&& o) noexcept {
    if (this != &o) {
      close();
      sh_ = std::move(o.sh_);
    }
    return *this;
  }
  Sender(const Sender&) = delete;
  ~Sender() { close(); }

  // Replaces the value, bumps the version and wakes every waiting receiver.
  void send(T value) const {
    std::lock_guard lk(sh_->mutex);
    sh_->value = std::move(value);
    ++sh_->version;
    sh_->waiters.wake_all();
  }
  // Replaces the value and returns the previous one.
  T send_replace(T value) const {
    std::lock_guard lk(sh_->mutex);
    std::swap(sh_->value, value);
    ++sh_->version;
    sh_->waiters.wake_all();
    return value;
  }
  // Changes the value in place; receivers are told only when `f` returns true.
  template <class F>
  bool send_if_modified(F&& f) const {
    std::lock_guard lk(sh_->mutex);
    if (!static_cast<bool>(f(sh_->value))) return false;
    ++sh_->version;
    sh_->waiters.wake_all();
    return true;
  }
  template <class F>
  void send_modify(F&& f) const {
    send_if_modified([&](T& v) {
      f(v);
      return true;
    });
  }
  T borrow() const {
    std::lock_guard lk(sh_->mutex);
    return sh_->value;
  }
  std::uint64_t version() const {
    std::lock_guard lk(sh_->mutex);
    return sh_->version;
  }
  // A receiver that counts the current version as seen.
  Receiver<T> subscribe() const { return Receiver<T>(sh_); }
  std::size_t receiver_count() const {
    std::lock_guard lk(sh_->mutex);
    return sh_->receivers;
  }

 private:
  template <class U>
  friend std::pair<Sender<U>, Receiver<U>> channel(U);
  explicit Sender(std::shared_ptr<detail::Shared<T>> sh) : sh_(std::move(sh)) {}
  void close() {
    if (!sh_) return;
    std::lock_guard lk(sh_->mutex);
    sh_->sender_alive = false;
    sh_->waiters.wake_all();
  }
  std::shared_ptr<detail::Shared<T>> sh_;
};

template <class T>
class Receiver {
 public:
  Receiver(const Receiver& o) : sh_(o.sh_), seen_(o.seen_) { attach(); }
  Receiver(Receiver&& o) noexcept : sh_(std::move(o.sh_)), seen_(o.seen_) {}
  Receiver& operator=(Receiver o) noexcept {
    std::swap(sh_, o.sh_);
    std::swap(seen_, o.seen_);
    return *this;
  }
  ~Receiver() {
    if (!sh_) return;
    std::lock_guard lk(sh_->mutex);
    --sh_->receivers;
  }

  // The latest value; does not mark it seen.
  T borrow() const {
    std::lock_guard lk(sh_->mutex);
    return sh_->value;
  }
  // The latest value, marked seen.
  T borrow_and_update() {
    std::lock_guard lk(sh_->mutex);
    seen_ = sh_->version;
    return sh_->value;
  }
  // Calls `f` with the latest value under the lock (no copy); keep `f` short.
  template <class F>
  decltype(auto) inspect(F&& f) const {
    std::lock_guard lk(sh_->mutex);
    return f(static_cast<const T&>(sh_->value));
  }
  bool has_changed() const {
    std::lock_guard lk(sh_->mutex);
    return sh_->version != seen_;
  }
  // Waits for a version newer than the last seen one and marks it seen.
  // Errors: closed (the Sender is gone and no unseen version is left).
  boost::asio::awaitable<std::expected<void, RuntimeError>> changed() {
    for (;;) {
      std::shared_ptr<runtime::detail::Waiter> w;
      {
        std::lock_guard lk(sh_->mutex);
        if (sh_->version != seen_) {
          seen_ = sh_->version;
          co_return std::expected<void, RuntimeError>{};
        }
        if (!sh_->sender_alive) co_return std::unexpected(RuntimeError::make(ErrorKind::closed, "watch changed"));
        w = sh_->waiters.add();
      }
      if (co_await runtime::detail::wait(w) == runtime::detail::WaitStatus::cancelled) {
        std::lock_guard lk(sh_->mutex);
        sh_->waiters.remove(w.get());
        runtime::detail::throw_cancelled();
      }
    }
  }
  // The next changed() returns at once / waits for a newer version.
  void mark_changed() { seen_ = version() - 1; }
  void mark_unchanged() { seen_ = version(); }
  std::uint64_t version() const {
    std::lock_guard lk(sh_->mutex);
    return sh_->version;
  }
  std::uint64_t seen_version() const { return seen_; }

 private:
  friend class Sender<T>;
  template <class U>
  friend std::pair<Sender<U>, Receiver<U>> channel(U);
  explicit Receiver(std::shared_ptr<detail::Shared<T>> sh) : sh_(std::move(sh)) {
    std::lock_guard lk(sh_->mutex);
    ++sh_->receivers;
    seen_ = sh_->version;
  }
  void attach() {
    if (!sh_) return;
    std::lock_guard lk(sh_->mutex);
    ++sh_->receivers;
  }
  std::shared_ptr<detail::Shared<T>> sh_;
  std::uint64_t seen_ = 0;
};

// A watch holding `initial` at version 0.
template <class T>
std::pair<Sender<T>, Receiver<T>> channel(T initial) {
  auto sh = std::make_shared<detail::Shared<T>>(std::move(initial));
  Receiver<T> rx(sh);
  return {Sender<T>(sh), std::move(rx)};
}

}  // namespace vistrel::runtime::watch
