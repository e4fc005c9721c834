#include "pipes_band.hpp"

#include <system_error>
#include <utility>

#include "vistrel/agents/executor.hpp"
#include "vistrel/db/manager.hpp"
#include "vistrel/engine/pipe_store/sqlite_store.hpp"
#include "vistrel/engine/record/record.hpp"
#include "vistrel/pipes/install.hpp"
#include "vistrel/pipes/manager.hpp"
#include "vistrel/pipes/run_pid.hpp"
#include "vistrel/pipes/scheduler.hpp"
#include "vistrel/runtime/task.hpp"
#include "vistrel/secrets/store_file.hpp"

namespace vistrel::engine::record {

namespace {

boost::asio::awaitable<std::shared_ptr<pipes::PipeManager>> build_pipes(PipesBandOptions options) {
  const auto pipes_dir = options.data_dir / "pipes";
  std::error_code ec;
  std::filesystem::create_directories(pipes_dir, ec);
  if (ec) {
    log::warn(kTarget, "failed to load pipes: cannot create {}: {}", pipes_dir.string(), ec.message());
    co_return nullptr;
  }

  agents::PiExecutorOptions pi;
  pi.api_port = options.port;
  // Lambdas are named before the await: g++ 12 may destroy a temporary's captures twice there.
  auto find_token = [] { return secrets::find_user_token(); };
  auto token = co_await runtime::spawn_blocking(std::move(find_token));
  std::shared_ptr<agents::AgentExecutor> executor = agents::pi_executor_new(std::move(token), std::move(pi));
  pipes::AgentExecutors executors;
  executors.emplace("pi", executor);

  auto store = std::make_shared<pipe_store::SqlitePipeExecutionStore>(options.db);
  auto manager = pipes::pipe_manager_new(pipes_dir, std::move(executors), store, options.port);
  manager->set_permission_registry(options.registry);
  // Kept in the manager only: the engine is threaded, so the process environment is left alone.
  if (options.local_api_key) manager->set_local_api_key(options.local_api_key);

  if (auto seeded = co_await pipes::install_builtin_pipes(pipes_dir); !seeded)
    log::warn(kTarget, "failed to install built-in pipes: {}", seeded.error().detail());
  co_await manager->load_pipes();
  auto cleanup = [pipes_dir] { pipes::cleanup_orphaned_runs(pipes_dir); };
  co_await runtime::spawn_blocking(std::move(cleanup));
  co_await pipe_store::recover_pipe_executions_at_startup(store);
  pipes::start_scheduler(manager);

  auto ex = co_await boost::asio::this_coro::executor;
  (void)runtime::spawn(ex, "agent_install", agents::agent_install_task(std::move(executor)));
  co_return manager;
}

}  // namespace

boost::asio::awaitable<std::shared_ptr<pipes::PipeManager>> start_pipes_band(PipesBandOptions options) {
  try {
    co_return co_await build_pipes(std::move(options));
  } catch (const std::exception& e) {
    log::warn(kTarget, "pipes are not available: {}", e.what());
  }
  co_return nullptr;
}

}  // namespace vistrel::engine::record
