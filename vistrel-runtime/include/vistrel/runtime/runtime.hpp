#pragma once
// The process's async runtime: a multi-threaded io_context, a blocking pool, a clock.
//
//   auto rt = Runtime::create();            // std::expected<std::unique_ptr<Runtime>, RuntimeError>
//   if (!rt) { ...report (*rt).error()... }
//   auto code = (*rt)->block_on(run_command(args));   // from the main thread only
//
// Tasks spawned with spawn(...) run on the worker threads; spawn_blocking(...) runs on the pool.
// Destroying the runtime stops the workers, destroys the tasks still suspended (their frames unwind
// without resuming) and waits for running blocking jobs.
#include <cstddef>
#include <expected>
#include <initializer_list>
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "vistrel/runtime/clock.hpp"
#include "vistrel/runtime/error.hpp"
#include "vistrel/runtime/task.hpp"

namespace boost::asio {
class io_context;
}

namespace vistrel::runtime {

struct RuntimeOptions {
  std::size_t worker_threads = 0;          // 0: the hardware concurrency
  std::size_t blocking_threads = 0;        // 0: max(16, 2 x hardware concurrency)
  std::shared_ptr<Clock> clock;            // null: the real clock
  std::string thread_name = "vistrel-rt";  // worker names get "-<n>", pool threads "-blk"
};

class Runtime {
 public:
  static std::expected<std::unique_ptr<Runtime>, RuntimeError> create(RuntimeOptions options = {});
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  Handle handle() const;
  boost::asio::any_io_executor executor() const;
  Clock& clock() const;
  std::size_t worker_threads() const;
  // For code that needs the context itself (sockets, signal sets, Beast). Include
  // <boost/asio/io_context.hpp> where you use it.
  boost::asio::io_context& io_context();

  template <class T>
  JoinHandle<T> spawn(std::string name, boost::asio::awaitable<T> task) {
    return runtime::spawn(executor(), std::move(name), std::move(task));
  }

  // Runs `task` to completion on the runtime and blocks the calling thread meanwhile. Must not be
  // called from a thread of this runtime (ErrorKind::invalid_use). A task that fails fatally gives
  // task_failed (it was logged and reported to the fatal-task hook).
  template <class T>
  std::expected<T, RuntimeError> block_on(boost::asio::awaitable<T> task) {
    if (on_runtime_thread())
      return std::unexpected(RuntimeError::make(ErrorKind::invalid_use, "block_on", "called from a runtime thread"));
    auto st = std::make_shared<detail::TaskResult<T>>("block_on");
    detail::spawn_erased(executor(), st, detail::run_and_store<T>(st, std::move(task)));
    if (auto err = st->wait_blocking()) return std::unexpected(std::move(*err));
    if constexpr (std::is_void_v<T>) {
      return {};
    } else {
      return std::move(*st->value);
    }
  }

  // Requests process shutdown (shutdown_token()) when one of `signals` arrives; logs it.
  void handle_signals(std::initializer_list<int> signals);

  // Stops the runtime now (what the destructor does). Idempotent.
  void shutdown();

 private:
  explicit Runtime(std::shared_ptr<detail::RuntimeCore> core);
  bool on_runtime_thread() const;
  std::shared_ptr<detail::RuntimeCore> core_;
};

}  // namespace vistrel::runtime
