#include "vistrel/runtime/task.hpp"

#include <typeinfo>
#include <utility>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>

#include "vistrel/runtime/cancellation.hpp"
#include "vistrel/runtime/log.hpp"

#include "internal.hpp"

namespace asio = boost::asio;

namespace vistrel::runtime {

namespace {
constexpr std::string_view kTarget = "vistrel_runtime::task";

std::mutex g_hook_mutex;
FatalTaskHook g_hook;

std::string describe(const std::exception_ptr& e) {
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    return fmt::format("{} ({})", ex.what(), typeid(ex).name());
  } catch (...) {
    return "unknown exception";
  }
}
}  // namespace

void set_fatal_task_hook(FatalTaskHook hook) {
  std::lock_guard lk(g_hook_mutex);
  g_hook = std::move(hook);
}

namespace detail {

struct TaskState::Control {
  explicit Control(asio::strand<asio::any_io_executor> s) : strand(std::move(s)) {}
  asio::strand<asio::any_io_executor> strand;
  asio::cancellation_signal signal;
};

TaskState::TaskState(std::string name) : name_(std::move(name)) {}
TaskState::~TaskState() = default;

bool TaskState::finished() const {
  std::lock_guard lk(mutex_);
  return finished_;
}

void TaskState::finish(std::optional<RuntimeError> error) {
  WaitList joiners;
  {
    std::lock_guard lk(mutex_);
    if (finished_) return;
    finished_ = true;
    error_ = std::move(error);
    std::swap(joiners, waiters_);
    finished_cv_.notify_all();
  }
  // Woken outside the lock: on a runtime that is shutting down a joiner's frame is destroyed
  // inline, and what that frame destroys may abort this very task (a self-deadlock under the lock).
  joiners.wake_all();
}

TaskState::Control* TaskState::attach_control(std::unique_ptr<Control> c) {
  std::lock_guard lk(mutex_);
  control_ = std::move(c);
  return control_.get();
}

void TaskState::release_control() {
  std::unique_ptr<Control> c;
  {
    std::lock_guard lk(mutex_);
    c = std::move(control_);
  }
}

void TaskState::abort() {
  std::lock_guard lk(mutex_);
  if (finished_ || !control_) return;
  // Signals are not thread-safe: emit on the task's own strand, and only while it still runs.
  // The strand also runs the completion, which releases the control, so it is there when this runs.
  asio::post(control_->strand, [weak = weak_from_this()] {
    auto self = weak.lock();
    if (!self) return;
    Control* c = nullptr;
    {
      std::lock_guard lk(self->mutex_);
      if (self->finished_) return;
      c = self->control_.get();
    }
    if (c) c->signal.emit(asio::cancellation_type::terminal);
  });
}

asio::awaitable<std::optional<RuntimeError>> TaskState::wait() {
  for (;;) {
    std::shared_ptr<Waiter> w;
    {
      std::lock_guard lk(mutex_);
      if (finished_) co_return error_;
      w = waiters_.add();
    }
    if (co_await detail::wait(w) == WaitStatus::cancelled) {
      std::lock_guard lk(mutex_);
      waiters_.remove(w.get());
      throw_cancelled();
    }
  }
}

std::optional<RuntimeError> TaskState::wait_blocking() {
  std::unique_lock lk(mutex_);
  finished_cv_.wait(lk, [&] { return finished_; });
  return error_;
}

void report_no_runtime(TaskState& state) {
  log::error(kTarget, "cannot spawn task {}: no async runtime on this thread", state.name());
  state.finish(RuntimeError::make(ErrorKind::no_runtime, state.name(), "spawned outside a runtime thread"));
}

std::optional<asio::any_io_executor> current_executor() {
  if (auto* core = current_core()) {
    std::lock_guard lk(core->mutex);
    if (core->ioc) return asio::any_io_executor(core->ioc->get_executor());
  }
  return std::nullopt;
}

void spawn_erased(const asio::any_io_executor& ex, std::shared_ptr<TaskState> state, asio::awaitable<void> body) {
  if (!ex) {
    report_no_runtime(*state);
    return;
  }
  auto strand = asio::make_strand(ex);
  auto* control = state->attach_control(std::make_unique<TaskState::Control>(strand));
  // Marks the task cancelled when its completion is destroyed unrun (the runtime shut down with
  // the task still suspended), so joiners and abort() see it finished.
  struct Finisher {
    std::shared_ptr<TaskState> st;
    explicit Finisher(std::shared_ptr<TaskState> s) : st(std::move(s)) {}
    Finisher(Finisher&& o) noexcept = default;
    Finisher(const Finisher&) = delete;
    ~Finisher() {
      if (!st) return;
      st->finish(RuntimeError::make(ErrorKind::cancelled, st->name(), "runtime shut down"));
      st->release_control();
    }
  };
  // Releases the control when run, or when destroyed unrun by a runtime shutting down.
  struct Releaser {
    std::shared_ptr<TaskState> st;
    explicit Releaser(std::shared_ptr<TaskState> s) : st(std::move(s)) {}
    Releaser(Releaser&&) noexcept = default;
    Releaser(const Releaser&) = delete;
    ~Releaser() {
      if (st) st->release_control();
    }
  };
  auto on_done = [state, strand, guard = Finisher(state)](std::exception_ptr e) mutable {
    if (!e) {
      state->finish(std::nullopt);
    } else if (is_cancellation(e)) {
      log::debug(kTarget, "task {} cancelled", state->name());
      state->finish(RuntimeError::make(ErrorKind::cancelled, state->name()));
    } else {
      std::string message = describe(e);
      log::error(kTarget, "task {} failed: {}", state->name(), message);
      FatalTaskHook hook;
      {
        std::lock_guard lk(g_hook_mutex);
        hook = g_hook;
      }
      if (hook) {
        try {
          hook(TaskFailure{state->name(), message});
        } catch (...) {
          log::error(kTarget, "fatal-task hook threw for task {}", state->name());
        }
      }
      state->finish(RuntimeError::make(ErrorKind::task_failed, state->name(), std::move(message)));
    }
    // The coroutine machinery still references the cancellation signal until this handler's
    // caller returns; release it only after that.
    asio::post(strand, [r = Releaser(state)] {});
    guard.st.reset();  // ran: nothing left for the guard to do
  };
  asio::co_spawn(strand, std::move(body),
                 asio::bind_cancellation_slot(control->signal.slot(), asio::bind_executor(strand, std::move(on_done))));
}

// ---- blocking pool ----

BlockingService::~BlockingService() = default;

void BlockingService::install(asio::thread_pool* pool, std::weak_ptr<RuntimeCore> core) {
  std::lock_guard lk(mutex_);
  pool_ = pool;
  core_ = std::move(core);
}

bool BlockingService::post(std::move_only_function<void()> job) {
  std::lock_guard lk(mutex_);
  if (down_) return false;
  if (!pool_) {
    own_ = std::make_unique<asio::thread_pool>(4);
    pool_ = own_.get();
  }
  RuntimeCore* core = nullptr;
  if (auto c = core_.lock()) core = c.get();
  asio::post(*pool_, [job = std::move(job), core]() mutable {
    RuntimeCore* prev = current_core();
    set_current_core(core);
    job();
    set_current_core(prev);
  });
  return true;
}

void BlockingService::shutdown() {
  std::unique_ptr<asio::thread_pool> own;
  {
    std::lock_guard lk(mutex_);
    down_ = true;
    own = std::move(own_);
    pool_ = nullptr;
  }
  if (own) own->join();
}

asio::awaitable<void> run_blocking(std::move_only_function<void()> job) {
  auto ex = co_await asio::this_coro::executor;
  auto w = make_waiter();
  std::move_only_function<void()> wrapped = [job = std::move(job), w]() mutable {
    job();
    wake(*w);
  };
  if (!asio::use_service<BlockingService>(context_of(ex)).post(std::move(wrapped))) throw_cancelled();
  // The job may reference the caller's frame: never unwind before it returned.
  co_await detail::wait(w, std::nullopt, /*cancellable=*/false);
  auto cs = co_await asio::this_coro::cancellation_state;
  if (cs.cancelled() != asio::cancellation_type::none) throw_cancelled();
}

}  // namespace detail
}  // namespace vistrel::runtime
