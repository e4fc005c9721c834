#pragma once
// A single value handed from one producer to one consumer.
//
//   auto [tx, rx] = oneshot::channel<Result>();
//   tx.send(r);                         // closed when the Receiver is gone
//   auto v = co_await rx.recv();        // closed when the Sender was destroyed without sending
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "vistrel/runtime/detail/waiter.hpp"
#include "vistrel/runtime/error.hpp"

namespace vistrel::runtime::oneshot {

template <class T>
class Sender;
template <class T>
class Receiver;

namespace detail {
template <class T>
struct Shared {
  std::mutex mutex;
  std::optional<T> value;
  bool sender_done = false;  // sent, or destroyed
  bool receiver_gone = false;
  bool taken = false;
  runtime::detail::WaitList waiter;
};
}  // namespace detail

template <class T>
class Sender {
 public:
  Sender(Sender&&) noexcept = default;
  Sender& operator=(Sender&& o) noexcept {
    if (this != &o) {
      finish();
      sh_ = std::move(o.sh_);
    }
    return *this;
  }
  Sender(const Sender&) = delete;
  ~Sender() { finish(); }

  // Delivers `value`; the sender is spent afterwards. Errors: closed (receiver gone, or already sent).
  std::expected<void, RuntimeError> send(T value) {
    if (!sh_) return std::unexpected(RuntimeError::make(ErrorKind::closed, "oneshot send", "already sent"));
    auto sh = std::move(sh_);
    std::lock_guard lk(sh->mutex);
    sh->sender_done = true;
    if (sh->receiver_gone) {
      return std::unexpected(RuntimeError::make(ErrorKind::closed, "oneshot send", "receiver gone"));
    }
    sh->value.emplace(std::move(value));
    sh->waiter.wake_all();
    return {};
  }
  // True once the Receiver is gone (nobody would get a value).
  bool is_closed() const {
    if (!sh_) return true;
    std::lock_guard lk(sh_->mutex);
    return sh_->receiver_gone;
  }

 private:
  template <class U>
  friend std::pair<Sender<U>, Receiver<U>> channel();
  explicit Sender(std::shared_ptr<detail::Shared<T>> sh) : sh_(std::move(sh)) {}
  void finish() {
    if (!sh_) return;
    std::lock_guard lk(sh_->mutex);
    sh_->sender_done = true;
    sh_->waiter.wake_all();
  }
  std::shared_ptr<detail::Shared<T>> sh_;
};

template <class T>
class Receiver {
 public:
  Receiver(Receiver&&) noexcept = default;
  Receiver& operator=(Receiver&& o) noexcept {
    if (this != &o) {
      drop();
      sh_ = std::move(o.sh_);
    }
    return *this;
  }
  Receiver(const Receiver&) = delete;
  ~Receiver() { drop(); }

  // Waits for the value. Errors: closed (the Sender went away without sending, or the value was taken).
  boost::asio::awaitable<std::expected<T, RuntimeError>> recv() {
    for (;;) {
      std::shared_ptr<runtime::detail::Waiter> w;
      {
        std::lock_guard lk(sh_->mutex);
        if (auto r = take_locked()) co_return std::move(*r);
        w = sh_->waiter.add();
      }
      if (co_await runtime::detail::wait(w) == runtime::detail::WaitStatus::cancelled) {
        std::lock_guard lk(sh_->mutex);
        sh_->waiter.remove(w.get());
        runtime::detail::throw_cancelled();
      }
    }
  }
  // Errors: empty (not sent yet), closed.
  std::expected<T, RuntimeError> try_recv() {
    std::lock_guard lk(sh_->mutex);
    if (auto r = take_locked()) return std::move(*r);
    return std::unexpected(RuntimeError::make(ErrorKind::empty, "oneshot try_recv"));
  }

 private:
  template <class U>
  friend std::pair<Sender<U>, Receiver<U>> channel();
  explicit Receiver(std::shared_ptr<detail::Shared<T>> sh) : sh_(std::move(sh)) {}
  std::optional<std::expected<T, RuntimeError>> take_locked() {
    if (sh_->value) {
      std::expected<T, RuntimeError> v(std::move(*sh_->value));
      sh_->value.reset();
      sh_->taken = true;
      return v;
    }
    if (sh_->sender_done || sh_->taken) {
      return std::unexpected(
          RuntimeError::make(ErrorKind::closed, "oneshot recv", sh_->taken ? "value already taken" : "sender gone"));
    }
    return std::nullopt;
  }
  void drop() {
    if (!sh_) return;
    std::lock_guard lk(sh_->mutex);
    sh_->receiver_gone = true;
  }
  std::shared_ptr<detail::Shared<T>> sh_;
};

template <class T>
std::pair<Sender<T>, Receiver<T>> channel() {
  auto sh = std::make_shared<detail::Shared<T>>();
  return {Sender<T>(sh), Receiver<T>(sh)};
}

}  // namespace vistrel::runtime::oneshot
