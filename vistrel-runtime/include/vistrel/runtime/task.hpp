#pragma once
// Tasks: named spawn with join handles, the blocking pool, the fatal-task hook.
//
// A spawned task runs on its own strand of the runtime's io_context, so one task never runs on two
// threads at once, while different tasks run in parallel.
//
// The engine's "panic" maps to a task that ends with an exception other than cancellation: the
// runtime logs it at error level with the task's name (target "vistrel_runtime::task"), calls the
// process-wide fatal-task hook, and ends that task; the process goes on and the JoinHandle reports
// ErrorKind::task_failed. There is no lock poisoning.
#include <condition_variable>
#include <exception>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

#include <boost/asio/awaitable.hpp>

#include "vistrel/runtime/clock.hpp"
#include "vistrel/runtime/detail/waiter.hpp"
#include "vistrel/runtime/error.hpp"

namespace vistrel::runtime {

namespace detail {
struct RuntimeCore;
}

// A copyable reference to a running Runtime. Operations on a handle whose runtime is gone fail.
class Handle {
 public:
  Handle() = default;
  // The runtime of the calling thread (its worker and blocking-pool threads), if any.
  static std::optional<Handle> current();
  boost::asio::any_io_executor executor() const;
  Clock& clock() const;
  std::shared_ptr<Clock> shared_clock() const;
  explicit operator bool() const { return core_ != nullptr; }

 private:
  friend class Runtime;
  explicit Handle(std::shared_ptr<detail::RuntimeCore> core) : core_(std::move(core)) {}
  std::shared_ptr<detail::RuntimeCore> core_;
};

// ---- fatal-task hook ----
struct TaskFailure {
  std::string name;     // the task's name
  std::string message;  // what() of the exception, or a description
};
using FatalTaskHook = std::function<void(const TaskFailure&)>;
// Installs the process-wide hook (crash reporting installs it); an empty function removes it.
// Called on the thread where the task ended, after the error was logged.
void set_fatal_task_hook(FatalTaskHook hook);

namespace detail {

class TaskState : public std::enable_shared_from_this<TaskState> {
 public:
  explicit TaskState(std::string name);
  virtual ~TaskState();
  TaskState(const TaskState&) = delete;

  const std::string& name() const { return name_; }
  bool finished() const;
  // Requests cancellation of the task (delivered on the task's strand). No effect once finished.
  void abort();
  // Waits until finished; the task's error, if it did not complete normally.
  boost::asio::awaitable<std::optional<RuntimeError>> wait();
  // The same for a thread outside the runtime.
  std::optional<RuntimeError> wait_blocking();
  // Marks the task finished (runtime internal).
  void finish(std::optional<RuntimeError> error);

  struct Control;  // strand and cancellation signal, defined by the runtime
  Control* attach_control(std::unique_ptr<Control> c);
  // Drops the strand and signal once the task is over (they must not outlive the runtime).
  void release_control();

 private:
  std::unique_ptr<Control> control_;
  std::string name_;
  mutable std::mutex mutex_;
  std::condition_variable finished_cv_;
  bool finished_ = false;
  std::optional<RuntimeError> error_;
  WaitList waiters_;
};

template <class T>
struct TaskResult : TaskState {
  using TaskState::TaskState;
  std::optional<std::conditional_t<std::is_void_v<T>, std::monostate, T>> value;
};

// Starts `body` as a task named after `state` on `ex`; reports its end to `state`.
void spawn_erased(const boost::asio::any_io_executor& ex, std::shared_ptr<TaskState> state,
                  boost::asio::awaitable<void> body);
// The executor of the current thread's runtime, or nullopt.
std::optional<boost::asio::any_io_executor> current_executor();
void report_no_runtime(TaskState& state);

template <class T>
boost::asio::awaitable<void> run_and_store(std::shared_ptr<TaskResult<T>> st, boost::asio::awaitable<T> task) {
  if constexpr (std::is_void_v<T>) {
    co_await std::move(task);
    st->value.emplace();
  } else {
    st->value.emplace(co_await std::move(task));
  }
}

// Runs `job` on the blocking pool of the awaiting coroutine's execution context and returns once it
// has returned, also when cancellation was requested meanwhile (then it throws afterwards).
boost::asio::awaitable<void> run_blocking(std::move_only_function<void()> job);

}  // namespace detail

// Owns the right to await a task's end. Dropping it detaches the task (it keeps running).
template <class T>
class JoinHandle {
 public:
  JoinHandle() = default;
  explicit JoinHandle(std::shared_ptr<detail::TaskResult<T>> st) : st_(std::move(st)) {}

  const std::string& name() const { return st_->name(); }
  bool is_finished() const { return st_ && st_->finished(); }
  // Cancels the task at its current or next suspension; join() then reports ErrorKind::cancelled.
  void abort() const {
    if (st_) st_->abort();
  }
  // Waits for the task: its value, or cancelled / task_failed / no_runtime.
  boost::asio::awaitable<std::expected<T, RuntimeError>> join() {
    if (!st_)
      co_return std::unexpected(RuntimeError::make(ErrorKind::closed, "join", "empty or already joined handle"));
    auto st = std::move(st_);
    if (auto err = co_await st->wait()) co_return std::unexpected(std::move(*err));
    if constexpr (std::is_void_v<T>) {
      co_return std::expected<void, RuntimeError>{};
    } else {
      co_return std::move(*st->value);
    }
  }
  void detach() { st_.reset(); }
  explicit operator bool() const { return st_ != nullptr; }

 private:
  std::shared_ptr<detail::TaskResult<T>> st_;
};

// Spawns `task` named `name` on `ex` (a runtime's or any io executor).
template <class T>
JoinHandle<T> spawn(const boost::asio::any_io_executor& ex, std::string name, boost::asio::awaitable<T> task) {
  auto st = std::make_shared<detail::TaskResult<T>>(std::move(name));
  detail::spawn_erased(ex, st, detail::run_and_store<T>(st, std::move(task)));
  return JoinHandle<T>(std::move(st));
}
template <class T>
JoinHandle<T> spawn(const Handle& rt, std::string name, boost::asio::awaitable<T> task) {
  return spawn(rt.executor(), std::move(name), std::move(task));
}
// Spawns on the runtime of the calling thread. Without one, the handle reports ErrorKind::no_runtime.
template <class T>
JoinHandle<T> spawn(std::string name, boost::asio::awaitable<T> task) {
  if (auto ex = detail::current_executor()) return spawn(*ex, std::move(name), std::move(task));
  auto st = std::make_shared<detail::TaskResult<T>>(std::move(name));
  detail::report_no_runtime(*st);
  return JoinHandle<T>(std::move(st));
}

// Runs `fn` on the blocking pool (SQLite, OCR, inference, file I/O...) and resumes with its result.
// An exception thrown by `fn` is rethrown here. A blocking call cannot be interrupted: when the
// awaiting task is cancelled meanwhile (abort, timeout), it first waits for `fn` to return and then
// unwinds, so `fn` may safely capture references to the caller's locals.
template <class F>
boost::asio::awaitable<std::invoke_result_t<F&>> spawn_blocking(F fn) {
  using R = std::invoke_result_t<F&>;
  std::optional<std::conditional_t<std::is_void_v<R>, std::monostate, R>> value;
  std::exception_ptr error;
  // Named, not built inside the co_await expression (see docs/runtime.md, "GCC 12").
  std::move_only_function<void()> job = [&value, &error, &fn]() {
    try {
      if constexpr (std::is_void_v<R>) {
        fn();
        value.emplace();
      } else {
        value.emplace(fn());
      }
    } catch (...) {
      error = std::current_exception();
    }
  };
  co_await detail::run_blocking(std::move(job));
  if (error) std::rethrow_exception(error);
  if constexpr (!std::is_void_v<R>) co_return std::move(*value);
}

}  // namespace vistrel::runtime
