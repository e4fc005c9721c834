// One scheduler pass over 500 due "every 1h" pipes whose agent is not available yet (so each
// takes the whole decision path: schedule, pending set, pid file, agent lookup, and none
// starts), against a raw loop over the same table in the same process: copying the entries,
// reading each schedule and probing each run.pid.
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <vector>

#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include "vistrel/pipes/manager.hpp"
#include "vistrel/pipes/schedule.hpp"
#include "vistrel/pipes/scheduler.hpp"
#include "vistrel/runtime/runtime.hpp"

#include "bench_timing.hpp"

namespace {

namespace fs = std::filesystem;
using namespace vistrel;

// An agent that is registered but never available: the pass stops at the availability check.
class OfflineAgent final : public agents::AgentExecutor {
 public:
  boost::asio::awaitable<std::expected<agents::AgentOutput, agents::AgentError>> run(
      agents::AgentRunArgs) const override {
    co_return std::unexpected(agents::AgentError{agents::AgentErrorKind::not_found, "", "offline"});
  }
  boost::asio::awaitable<std::expected<agents::AgentOutput, agents::AgentError>> run_streaming(
      agents::AgentRunArgs, agents::LineSender) const override {
    co_return std::unexpected(agents::AgentError{agents::AgentErrorKind::not_found, "", "offline"});
  }
  void kill(std::uint32_t) const override {}
  bool is_available() const override { return false; }
  boost::asio::awaitable<std::expected<void, agents::AgentError>> ensure_installed() const override {
    co_return std::expected<void, agents::AgentError>{};
  }
  std::string name() const override { return "pi"; }
  std::optional<std::string> user_token() const override { return std::nullopt; }
};

template <class T>
T run(runtime::Runtime& rt, boost::asio::awaitable<T> task) {
  auto r = rt.block_on(std::move(task));
  if (!r) {
    std::fprintf(stderr, "task failed\n");
    std::exit(1);
  }
  if constexpr (!std::is_void_v<T>) return std::move(*r);
}

// The baseline: the table copied, each schedule read and checked, each run.pid probed.
std::size_t raw_pass(const pipes::PipeTable& table, const fs::path& pipes_dir, runtime::SystemTime now) {
  std::vector<std::pair<std::string, pipes::PipeEntry>> copy(table.begin(), table.end());
  std::size_t due = 0;
  struct stat st {};
  for (const auto& [name, entry] : copy) {
    if (!entry.config.enabled) continue;
    if (!pipes::schedule_due(pipes::parse_pipe_schedule(entry.config.schedule), {}, now)) continue;
    if (::stat((pipes_dir / name / "run.pid").c_str(), &st) == 0) continue;
    ++due;
  }
  return due;
}

}  // namespace

int main() {
  constexpr int kPipes = 500;
  const fs::path root = fs::temp_directory_path() / fmt::format("vistrel-scheduler-pass-{}", ::getpid());
  const fs::path pipes_dir = root / "pipes";
  for (int i = 0; i < kPipes; ++i) {
    const auto dir = pipes_dir / fmt::format("pipe-{:03}", i);
    fs::create_directories(dir);
    std::ofstream(dir / "pipe.md", std::ios::binary)
        << "---\nschedule: every 1h\nagent: pi\ntrigger:\n  events: [meeting_ended]\n---\n\nSummarise the hour.\n";
  }
  auto rt = runtime::Runtime::create({.worker_threads = 2, .blocking_threads = 4});
  if (!rt) return 1;
  auto manager = pipes::pipe_manager_new(pipes_dir, {{"pi", std::make_shared<OfflineAgent>()}}, nullptr, 3030);
  run(**rt, manager->load_pipes());
  const auto table = run(**rt, [m = manager]() -> boost::asio::awaitable<pipes::PipeTable> {
    auto g = co_await m->pipes->lock();
    co_return *g;
  }());
  if (table.size() != kPipes) return 1;

  std::vector<double> ours, raw;
  std::size_t sink = 0;
  for (int i = 0; i < 15; ++i) {
    raw.push_back(bench::seconds([&] { sink += raw_pass(table, pipes_dir, std::chrono::system_clock::now()); }));
    ours.push_back(bench::seconds([&] { run(**rt, pipes::run_scheduler_pass(manager)); }));
  }
  const double o = bench::median(ours), w = bench::median(raw);
  fmt::print("scheduler pass over {} pipes: {:.2f} ms; raw copy + schedules + pid probes: {:.2f} ms\n", kPipes, o * 1e3,
             w * 1e3);
  fmt::print("scheduler pass ours/raw: {:.2f}\n", o / w);
  std::fprintf(stderr, "%zu\n", sink % 7);
  manager.reset();
  fs::remove_all(root);
  return 0;
}
