// Runs the scheduler over one "every 1m" pipe whose agent is the test kit's fake-pi, on a
// virtual clock moved one second every few milliseconds, and prints what each simulated minute
// left: the run.pid state, the execution rows and the run logs.
//   pipes-demo-run --data /tmp/demo --fake-pi vistrel-core/agents/testing/fake-pi --minutes 3
// HOME should be a scratch folder: the agent's configuration is written below it.
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <set>
#include <thread>

#include <CLI/CLI.hpp>
#include <fmt/format.h>

#include "vistrel/agents/executor.hpp"
#include "vistrel/core/paths.hpp"
#include "vistrel/pipes/manager.hpp"
#include "vistrel/pipes/scheduler.hpp"
#include "vistrel/pipes/testing/memory_execution_store.hpp"
#include "vistrel/runtime/runtime.hpp"
#include "vistrel/runtime/virtual_clock.hpp"

namespace fs = std::filesystem;
namespace vp = vistrel::pipes;
namespace vr = vistrel::runtime;
using namespace std::chrono_literals;

namespace {

void write(const fs::path& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }

std::string read(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

std::string pid_state(const fs::path& dir) {
  if (!fs::exists(dir / "run.pid")) return "absent";
  const auto text = read(dir / "run.pid");
  return text == "0" ? "\"0\" (registered)" : fmt::format("\"{}\" (agent running)", text);
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{"Runs an every-minute pipe over fake-pi on a virtual clock"};
  fs::path data, fake_pi;
  int minutes = 3;
  app.add_option("--data", data, "scratch data folder")->required();
  app.add_option("--fake-pi", fake_pi, "the fake agent program")->required()->check(CLI::ExistingFile);
  app.add_option("--minutes", minutes, "simulated minutes")->check(CLI::Range(1, 60));
  CLI11_PARSE(app, argc, argv);

  const fs::path pipes_dir = data / "pipes", dir = pipes_dir / "every-minute";
  fs::create_directories(dir);
  write(dir / "pipe.md", "---\nschedule: every 1m\nagent: pi\n---\n\nSay hello.\n");
  write(
      dir / "fake-pi.json",
      R"({"attempts":[{"stdout":"{\"type\":\"message_update\",\"assistantMessageEvent\":{\"type\":\"text_delta\",\"delta\":\"hello\"}}\n{\"type\":\"message_end\",\"message\":{\"role\":\"assistant\",\"content\":[{\"type\":\"text\",\"text\":\"hello\"}]}}\n{\"type\":\"agent_end\"}\n"}]})");

  auto clock = std::make_shared<vr::VirtualClock>();
  auto rt = vr::Runtime::create({.worker_threads = 2, .blocking_threads = 4, .clock = clock});
  if (!rt) {
    fmt::print(stderr, "runtime: {}\n", rt.error().to_string());
    return 1;
  }
  auto store = std::make_shared<vp::testing::MemoryExecutionStore>([clock] { return clock->system_now(); });
  vistrel::agents::PiExecutorOptions options;
  options.api_url = "http://127.0.0.1:9/v1";  // nothing listens: the model list falls back at once
  options.location.install_dir = "/nonexistent-pinned-agent";
  options.location.pi_path = fs::absolute(fake_pi);
  options.location.home = vistrel::core::home_dir();
  auto executor = std::make_shared<vistrel::agents::PiExecutor>(std::nullopt, options);
  auto manager = vp::pipe_manager_new(pipes_dir, {{"pi", executor}}, store, 3030, {.clock = clock});
  (void)(*rt)->block_on(manager->load_pipes());
  (void)(*rt)->block_on([m = manager]() -> boost::asio::awaitable<void> {
    vp::start_scheduler(m);
    co_return;
  }());

  std::string last_state;
  std::set<std::string> shown_logs;
  for (int second = 1; second <= minutes * 60; ++second) {
    clock->advance(1s);
    std::this_thread::sleep_for(10ms);
    if (auto state = pid_state(dir); state != last_state) {
      fmt::print("[{:>3} s] run.pid: {}\n", second, state);
      last_state = state;
    }
    if (second % 60 != 0) continue;
    fmt::print("--- after minute {} ---\n", second / 60);
    auto rows = (*rt)->block_on(store->list_executions("every-minute", 100));
    if (rows && *rows) {
      for (const auto& r : **rows) {
        fmt::print("  execution #{}: {} ({}), pid {}, started {}, {} ms\n", r.id, r.status, r.trigger_type,
                   r.pid.value_or(0), r.started_at.value_or("-"), r.duration_ms.value_or(-1));
      }
    }
    if (fs::exists(dir / "logs")) {
      for (const auto& e : fs::directory_iterator(dir / "logs")) {
        const auto name = e.path().filename().string();
        if (!shown_logs.insert(name).second) continue;
        fmt::print("  log {}: {}\n", name, read(e.path()).substr(0, 160));
      }
    }
  }
  manager->stop_scheduler();
  return 0;
}
