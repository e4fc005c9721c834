#pragma once
// The engine's own footprint while `record` runs: every 30 s the CPU and memory of the engine and
// its direct children (ffmpeg and the other tools it starts) go to the debug log, optionally to
// a JSON-lines file (SAVE_RESOURCE_USAGE), and, with telemetry on and an ingest configured, to
// the ingest as "resource_usage" at most once a minute.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "vistrel/core/env_reader.hpp"
#include "vistrel/engine/resource_monitor/platform/host_facts.hpp"

namespace vistrel::core {
class HttpClient;
}

namespace vistrel::engine::resource_monitor {

struct ResourceMetrics {
  double total_memory_gb = 0;  // resident, the engine plus its direct children
  double system_total_memory_gb = 0;
  double memory_usage_percent = 0;
  double total_virtual_memory_gb = 0;  // the largest of them
  float total_cpu_percent = 0;         // percent of one core, summed
  std::chrono::milliseconds runtime{0};
};

struct ResourceMonitorOptions {
  core::EnvReader env = core::process_env_reader();
  std::string release;                           // the engine's version text
  std::shared_ptr<platform::HostFacts> host;     // null: the machine's /proc
  std::shared_ptr<core::HttpClient> client;      // null: a libcurl client of its own
  std::filesystem::path log_dir;                 // where the resource log goes; empty: the working folder
  std::chrono::milliseconds send_timeout{5000};  // the report's race
  std::chrono::milliseconds sample_interval{30'000};
  std::chrono::milliseconds report_interval{60'000};
};

class ResourceMonitor;
class MonitoringTask;
MonitoringTask start_monitoring(std::shared_ptr<ResourceMonitor> monitor);

// The task's view of the process table between ticks (CPU percent needs the previous reading).
class ProcessSampler {
 public:
  ProcessSampler(std::shared_ptr<platform::HostFacts> host, std::chrono::steady_clock::time_point start);
  // Reads the table; `now` is the clock's instant (runtime clock, virtual in tests).
  void refresh(std::chrono::steady_clock::time_point now);
  ResourceMetrics collect_metrics(std::chrono::steady_clock::time_point now) const;

 private:
  struct Seen {
    std::int64_t parent = 0;
    std::uint64_t ticks = 0;
    std::uint64_t resident = 0;
    std::uint64_t virtual_size = 0;
    float cpu_percent = 0;
  };
  std::shared_ptr<platform::HostFacts> host_;
  std::chrono::steady_clock::time_point start_;
  std::optional<std::chrono::steady_clock::time_point> last_refresh_;
  std::map<std::int64_t, Seen> table_;
  std::uint64_t memory_total_ = 0;
};

class ResourceMonitor {
 public:
  // Creates the resource log (when asked for), the client (with telemetry on and an ingest), the
  // distinct id, and starts reading the GPU names on the blocking pool of the calling thread's
  // runtime; returns at once.
  static std::shared_ptr<ResourceMonitor> create(bool telemetry_enabled, ResourceMonitorOptions options = {});
  ~ResourceMonitor();

  const std::string& distinct_id() const;
  const std::optional<std::filesystem::path>& log_path() const;
  bool reports() const;  // telemetry on and an ingest accepted
  const ResourceMonitorOptions& options() const;
  const std::shared_ptr<platform::HostFacts>& host() const;
  std::chrono::steady_clock::time_point start_time() const;

  // Appends one record to the resource log, if there is one.
  void write_resource_log(const ResourceMetrics& metrics) const;

  struct State;

 private:
  explicit ResourceMonitor(std::unique_ptr<State> state);
  std::unique_ptr<State> s_;
  friend class MonitoringTask;
  friend MonitoringTask start_monitoring(std::shared_ptr<ResourceMonitor> monitor);
};

// The running task; `record` keeps it to its end.
class MonitoringTask {
 public:
  MonitoringTask();
  MonitoringTask(MonitoringTask&&) noexcept;
  MonitoringTask& operator=(MonitoringTask&&) noexcept;
  ~MonitoringTask();  // stops the task
  void stop();

  struct Impl;

 private:
  explicit MonitoringTask(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
  friend MonitoringTask start_monitoring(std::shared_ptr<ResourceMonitor> monitor);
};

// Starts the task on the calling thread's runtime: first sample after one interval, a report on
// every tick at least a report interval after the last.
MonitoringTask start_monitoring(std::shared_ptr<ResourceMonitor> monitor);

}  // namespace vistrel::engine::resource_monitor
