#pragma once
// The pipes folder, manager and fake agent the install, change and sync suites share.
#include <fstream>
#include <iterator>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "vistrel/agents/executor.hpp"
#include "vistrel/pipes/manager.hpp"
#include "vistrel/pipes/testing/memory_execution_store.hpp"
#include "vistrel/testing/temp_dir.hpp"

#include "test_runtime.hpp"

namespace vistrel::pipes::test {

namespace fs = std::filesystem;

inline std::string md(std::string_view front, std::string_view body = "Do the thing.") {
  return fmt::format("---\n{}---\n\n{}\n", front, body);
}

inline std::string slurp(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

inline void spit(const fs::path& path, std::string_view text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

// Records kills; with `real` it also signals the group, as the pi executor does.
class FakeAgent final : public agents::AgentExecutor {
 public:
  explicit FakeAgent(bool real = false) : real_(real) {}
  boost::asio::awaitable<std::expected<agents::AgentOutput, agents::AgentError>> run(
      agents::AgentRunArgs) const override {
    co_return agents::AgentOutput{};
  }
  boost::asio::awaitable<std::expected<agents::AgentOutput, agents::AgentError>> run_streaming(
      agents::AgentRunArgs, agents::LineSender) const override {
    co_return agents::AgentOutput{};
  }
  void kill(std::uint32_t pid) const override {
    {
      std::lock_guard lock(mu_);
      kills_.push_back(pid);
    }
    if (real_) agents::kill_process_group(pid);
  }
  bool is_available() const override { return true; }
  boost::asio::awaitable<std::expected<void, agents::AgentError>> ensure_installed() const override {
    co_return std::expected<void, agents::AgentError>{};
  }
  std::string name() const override { return "pi"; }
  std::optional<std::string> user_token() const override { return std::nullopt; }
  std::vector<std::uint32_t> kills() const {
    std::lock_guard lock(mu_);
    return kills_;
  }

 private:
  bool real_;
  mutable std::mutex mu_;
  mutable std::vector<std::uint32_t> kills_;
};

struct PipesFolder {
  vistrel::testing::TempDir dir{"pipes-api"};
  fs::path pipes = dir.path() / "pipes";
  std::shared_ptr<FakeAgent> agent;
  std::shared_ptr<pipes::testing::MemoryExecutionStore> store =
      std::make_shared<pipes::testing::MemoryExecutionStore>();
  std::shared_ptr<PipeManager> manager;

  explicit PipesFolder(bool real_kill = false, PipeManagerOptions options = {})
      : agent(std::make_shared<FakeAgent>(real_kill)) {
    fs::create_directories(pipes);
    manager = pipe_manager_new(pipes, {{"pi", agent}}, store, 3030, std::move(options));
  }
  void write(const std::string& name, std::string_view text) const { spit(pipes / name / "pipe.md", text); }
  std::string read(const std::string& name, std::string_view file = "pipe.md") const {
    return slurp(pipes / name / file);
  }
  void load() const { run(manager->load_pipes()); }
  std::set<std::string> names() const {
    return run([](std::shared_ptr<PipeManager> m) -> boost::asio::awaitable<std::set<std::string>> {
      auto table = co_await m->pipes->lock();
      std::set<std::string> out;
      for (const auto& [name, entry] : *table) out.insert(name);
      co_return out;
    }(manager));
  }
  std::optional<PipeEntry> entry(const std::string& name) const {
    return run([](std::shared_ptr<PipeManager> m, std::string n) -> boost::asio::awaitable<std::optional<PipeEntry>> {
      auto table = co_await m->pipes->lock();
      auto it = table->find(n);
      if (it == table->end()) co_return std::nullopt;
      co_return it->second;
    }(manager, name));
  }
  // Marks the pipe running with this pid in its cell (and an execution, when given).
  agents::PidCell mark_running(const std::string& name, std::uint32_t pid,
                               std::optional<std::int64_t> execution = std::nullopt) const {
    auto cell = std::make_shared<std::atomic<std::uint32_t>>(pid);
    run([](std::shared_ptr<PipeManager> m, std::string n, agents::PidCell c,
           std::optional<std::int64_t> e) -> boost::asio::awaitable<void> {
      {
        auto running = co_await m->running_pids->lock();
        running->insert_or_assign(n, c);
      }
      if (e) {
        auto executions = co_await m->current_executions->lock();
        executions->insert_or_assign(n, *e);
      }
    }(manager, name, cell, execution));
    return cell;
  }
};

}  // namespace vistrel::pipes::test
