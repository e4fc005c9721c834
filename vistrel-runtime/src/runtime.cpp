#include "vistrel/runtime/runtime.hpp"

#include <algorithm>

#include <boost/asio/signal_set.hpp>
#include <pthread.h>

#include "vistrel/runtime/cancellation.hpp"
#include "vistrel/runtime/log.hpp"

#include "internal.hpp"

namespace asio = boost::asio;

namespace vistrel::runtime {

namespace detail {
namespace {
thread_local RuntimeCore* t_core = nullptr;
thread_local RuntimeCore* t_worker_of = nullptr;  // set on worker threads only
constexpr std::string_view kTarget = "vistrel_runtime::runtime";

void name_thread(const std::string& name) {
  // Linux limits thread names to 15 characters.
  pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());
}
}  // namespace

RuntimeCore* current_core() { return t_core; }
void set_current_core(RuntimeCore* core) { t_core = core; }

}  // namespace detail

// ---- Handle ----

std::optional<Handle> Handle::current() {
  if (auto* core = detail::current_core()) return Handle(core->shared_from_this());
  return std::nullopt;
}

asio::any_io_executor Handle::executor() const {
  if (!core_) return {};
  std::lock_guard lk(core_->mutex);
  if (!core_->ioc) return {};
  return core_->ioc->get_executor();
}

Clock& Handle::clock() const { return core_ ? *core_->clock : *real_clock(); }
std::shared_ptr<Clock> Handle::shared_clock() const { return core_ ? core_->clock : real_clock(); }

// ---- Runtime ----

std::expected<std::unique_ptr<Runtime>, RuntimeError> Runtime::create(RuntimeOptions options) {
  std::size_t hw = std::max(1u, std::thread::hardware_concurrency());
  std::size_t workers = options.worker_threads ? options.worker_threads : hw;
  std::size_t blocking = options.blocking_threads ? options.blocking_threads : std::max<std::size_t>(16, 2 * hw);
  auto core = std::make_shared<detail::RuntimeCore>();
  core->clock = options.clock ? options.clock : real_clock();
  core->worker_count = workers;
  try {
    core->ioc = std::make_unique<asio::io_context>(static_cast<int>(workers));
    core->guard.emplace(core->ioc->get_executor());
    set_clock(*core->ioc, core->clock);
    core->pool = std::make_unique<asio::thread_pool>(blocking);
    asio::use_service<detail::BlockingService>(*core->ioc).install(core->pool.get(), core);
    for (std::size_t i = 0; i < workers; ++i) {
      std::string name = fmt::format("{}-{}", options.thread_name, i);
      core->workers.emplace_back([c = core.get(), name] {
        detail::name_thread(name);
        detail::set_current_core(c);
        detail::t_worker_of = c;
        // Tasks report their own failures; anything escaping here is a runtime fault, and the
        // worker must stay up for the other tasks.
        for (;;) {
          try {
            c->ioc->run();
            break;
          } catch (const std::exception& e) {
            log::error(detail::kTarget, "worker {} caught: {}", name, e.what());
          } catch (...) {
            log::error(detail::kTarget, "worker {} caught an unknown exception", name);
          }
        }
        detail::set_current_core(nullptr);
      });
    }
  } catch (const std::exception& e) {
    auto err = RuntimeError::make(ErrorKind::start_failed, "runtime start", e.what());
    Runtime cleanup(core);  // stops and joins what was started
    return std::unexpected(std::move(err));
  }
  log::debug(detail::kTarget, "runtime started: {} workers, {} blocking threads", workers, blocking);
  return std::unique_ptr<Runtime>(new Runtime(std::move(core)));
}

Runtime::Runtime(std::shared_ptr<detail::RuntimeCore> core) : core_(std::move(core)) {}

Runtime::~Runtime() { shutdown(); }

void Runtime::shutdown() {
  if (!core_ || core_->stopped.exchange(true)) return;
  if (core_->guard) core_->guard.reset();
  if (core_->ioc) core_->ioc->stop();
  for (auto& t : core_->workers) {
    if (t.joinable()) t.join();
  }
  core_->workers.clear();
  // Queued blocking jobs that have not started are dropped; running ones finish.
  if (core_->pool) {
    core_->pool->stop();
    core_->pool->join();
  }
  std::unique_ptr<asio::io_context> ioc;
  {
    std::lock_guard lk(core_->mutex);
    ioc.swap(core_->ioc);
  }
  ioc.reset();  // destroys suspended tasks while the context still exists
  core_->pool.reset();
}

Handle Runtime::handle() const { return Handle(core_); }

asio::any_io_executor Runtime::executor() const { return handle().executor(); }

Clock& Runtime::clock() const { return *core_->clock; }

std::size_t Runtime::worker_threads() const { return core_->worker_count; }

asio::io_context& Runtime::io_context() { return *core_->ioc; }

bool Runtime::on_runtime_thread() const { return detail::t_worker_of == core_.get(); }

void Runtime::handle_signals(std::initializer_list<int> signals) {
  auto set = std::make_shared<asio::signal_set>(*core_->ioc);
  for (int s : signals) {
    boost::system::error_code ec;
    set->add(s, ec);
    if (ec) log::warn(detail::kTarget, "cannot watch signal {}: {}", s, ec.message());
  }
  struct Loop {
    std::shared_ptr<asio::signal_set> set;
    void operator()(const boost::system::error_code& ec, int sig) {
      if (ec) return;
      log::info(detail::kTarget, "received signal {}, shutting down", sig);
      request_shutdown();
      set->async_wait(Loop{set});
    }
  };
  set->async_wait(Loop{set});
}

}  // namespace vistrel::runtime
