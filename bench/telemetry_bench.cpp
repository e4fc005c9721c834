// Caller cost of a usage event against spawning a task that takes the same properties, and one
// resource sample over a 2,000-process /proc fixture against a plain read-and-parse loop over the
// same files. Each pair alternates within one run; the medians are compared.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <latch>
#include <vector>

#include <fcntl.h>
#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <unistd.h>

#include "vistrel/core/env_reader.hpp"
#include "vistrel/core/http_client.hpp"
#include "vistrel/engine/analytics/analytics.hpp"
#include "vistrel/engine/resource_monitor/resource_monitor.hpp"
#include "vistrel/engine/server/analytics.hpp"
#include "vistrel/runtime/runtime.hpp"
#include "vistrel/runtime/task.hpp"

using namespace vistrel;
using Clock = std::chrono::steady_clock;

namespace {

// Answers at once, so the sends never hold a slot for long.
class InstantClient final : public core::HttpClient {
 public:
  std::expected<core::HttpResponse, core::HttpClientError> send(const core::HttpRequest&) override {
    return core::HttpResponse{200, {}};
  }
};

nlohmann::json properties(int i) {
  return nlohmann::json{{"query_length", i},
                        {"content_type", "all"},
                        {"has_date_filter", false},
                        {"has_app_filter", true},
                        {"result_count", 20},
                        {"limit", 20},
                        {"offset", 0}};
}

boost::asio::awaitable<void> take(nlohmann::json p) {
  (void)p;
  co_return;
}

struct Latches {
  std::latch held{1};
  std::latch release{1};
};
boost::asio::awaitable<void> hold_worker(std::shared_ptr<Latches> l) {
  l->held.count_down();
  l->release.wait();
  co_return;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

std::optional<std::string> slurp(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  char buf[1024];
  const ssize_t n = ::read(fd, buf, sizeof buf);
  ::close(fd);
  if (n <= 0) return std::nullopt;
  return std::string(buf, static_cast<std::size_t>(n));
}

}  // namespace

int main() {
  // One worker: the spawned tasks run after each timed loop, so the loop measures the caller alone.
  auto made = runtime::Runtime::create({.worker_threads = 1});
  if (!made) return 1;
  auto& rt = **made;

  // 1. capture_event with analytics on.
  auto init = []() -> boost::asio::awaitable<bool> {
    engine::analytics::AnalyticsOptions o;
    o.env = core::map_env_reader(
        {{"VISTREL_ANALYTICS_BASE_URL", "http://127.0.0.1:9"}, {"VISTREL_ANALYTICS_PROJECT_KEY", "bench"}});
    o.client = std::make_shared<InstantClient>();
    o.max_in_flight = 1u << 30;
    co_return engine::analytics::init_analytics(true, std::move(o));
  };
  if (!rt.block_on(init()).value_or(false)) return 1;
  constexpr int kEvents = 5000;
  std::vector<double> ours, raw;
  for (int round = 0; round < 9; ++round) {
    std::vector<nlohmann::json> a, b;
    for (int i = 0; i < kEvents; ++i) {
      a.push_back(properties(i));
      b.push_back(properties(i));
    }
    // The only worker is held while the caller loops, so neither side's tasks run during the timing:
    // what is measured is the call alone.
    auto timed = [&rt](auto&& body) {
      auto latches = std::make_shared<Latches>();
      (void)runtime::spawn(rt.handle(), "hold", hold_worker(latches));
      latches->held.wait();
      const auto start = Clock::now();
      body();
      const double us = std::chrono::duration<double, std::micro>(Clock::now() - start).count() / kEvents;
      latches->release.count_down();
      return us;
    };
    ours.push_back(timed([&a] {
      for (auto& p : a) engine::analytics::capture_event("search_performed", std::move(p));
    }));
    raw.push_back(timed([&b, &rt] {
      for (auto& p : b) (void)runtime::spawn(rt.handle(), "raw_event", take(std::move(p)));
    }));
    // Let the sends drain before the next round.
    while (engine::analytics::analytics_stats().in_flight > 0) usleep(1000);
  }
  engine::analytics::shutdown_analytics();
  fmt::print("capture_event ours us/event: {:.3f}\n", median(ours));
  fmt::print("capture_event raw us/event: {:.3f}\n", median(raw));
  fmt::print("capture_event ours/raw: {:.2f}\n", median(ours) / median(raw));

  // 2. collect_metrics over 2,000 processes.
  const auto root = std::filesystem::temp_directory_path() / fmt::format("vl-proc-bench-{}", ::getpid());
  std::filesystem::create_directories(root);
  std::ofstream(root / "meminfo") << "MemTotal:       16777216 kB\n";
  for (int pid = 1000; pid < 3000; ++pid) {
    const auto dir = root / std::to_string(pid);
    std::filesystem::create_directory(dir);
    std::ofstream(dir / "stat") << fmt::format(
        "{} (proc {}) S {} {} 0 0 0 4194560 100 0 0 0 {} {} 0 0 20 0 1 0 123 10000000 500 18446744073709551615\n", pid,
        pid, pid % 7 == 0 ? 1000 : 1, pid, pid * 3, pid);
    std::ofstream(dir / "statm") << fmt::format("{} {} 100 10 0 200 0\n", 2000 + pid, 100 + pid);
  }
  engine::resource_monitor::platform::ProcHostOptions h;
  h.proc_root = root;
  h.fixed.self_pid = 1000;
  h.fixed.gpu_names = std::vector<std::string>{};
  auto host = engine::resource_monitor::platform::proc_host_facts(h);
  engine::resource_monitor::ProcessSampler sampler(host, Clock::now());
  std::vector<double> ours_ms, raw_ms;
  double sink = 0;
  for (int round = 0; round < 15; ++round) {
    auto t0 = Clock::now();
    sampler.refresh(Clock::now());
    sink += sampler.collect_metrics(Clock::now()).total_memory_gb;
    ours_ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());

    t0 = Clock::now();
    std::uint64_t resident = 0;
    for (const auto& e : std::filesystem::directory_iterator(root)) {
      if (!e.is_directory()) continue;
      const std::string base = e.path().string();
      auto stat = slurp(base + "/stat");
      auto statm = slurp(base + "/statm");
      if (!stat || !statm) continue;
      long long pid = 0, ppid = 0;
      unsigned long long ut = 0, st = 0, size = 0, rss = 0;
      const auto close = stat->rfind(')');
      std::sscanf(stat->c_str(), "%lld", &pid);
      std::sscanf(stat->c_str() + close + 2, "%*c %lld %*d %*d %*d %*d %*u %*u %*u %*u %*u %llu %llu", &ppid, &ut, &st);
      std::sscanf(statm->c_str(), "%llu %llu", &size, &rss);
      if (pid == 1000 || ppid == 1000) resident += rss;
    }
    sink += static_cast<double>(resident);
    raw_ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
  }
  std::filesystem::remove_all(root);
  fmt::print("collect_metrics ours ms: {:.2f}\n", median(ours_ms));
  fmt::print("collect_metrics raw ms: {:.2f}\n", median(raw_ms));
  fmt::print("collect_metrics ours/raw: {:.2f}\n", median(ours_ms) / median(raw_ms));
  return sink < 0 ? 1 : 0;
}
