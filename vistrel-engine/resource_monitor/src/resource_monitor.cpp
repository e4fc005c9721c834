#include "vistrel/engine/resource_monitor/resource_monitor.hpp"

#include <cmath>
#include <cstring>
#include <ctime>

#include <fcntl.h>
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <malloc.h>
#include <nlohmann/json.hpp>
#include <sys/stat.h>
#include <unistd.h>

#include "vistrel/core/http_client.hpp"
#include "vistrel/core/json_writer.hpp"
#include "vistrel/core/utf8.hpp"
#include "vistrel/engine/analytics/analytics.hpp"
#include "vistrel/engine/analytics/telemetry_context.hpp"
#include "vistrel/runtime/log.hpp"
#include "vistrel/runtime/task.hpp"
#include "vistrel/runtime/time.hpp"

namespace vistrel::engine::resource_monitor {

using namespace std::chrono_literals;

namespace {

constexpr std::string_view kTarget = "vistrel_engine::resource_monitor";
constexpr double kGiB = 1024.0 * 1024.0 * 1024.0;
constexpr std::uintmax_t kLogLimit = 10 * 1024 * 1024;
// The `$lib` of "resource_usage": the sender's HTTP library, unlike the engine's events.
constexpr std::string_view kReportLib = "libcurl";

struct LocalTime {
  std::tm tm{};
  long offset = 0;  // seconds east of UTC
};
LocalTime local_time(std::chrono::system_clock::time_point t) {
  LocalTime l;
  const std::time_t secs = std::chrono::system_clock::to_time_t(t);
  ::localtime_r(&secs, &l.tm);
  l.offset = l.tm.tm_gmtoff;
  return l;
}

std::string local_rfc3339(std::chrono::system_clock::time_point t) {
  const LocalTime l = local_time(t);
  const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(t.time_since_epoch()).count() % 1'000'000;
  const long off = l.offset < 0 ? -l.offset : l.offset;
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:06}{}{:02}:{:02}", l.tm.tm_year + 1900, l.tm.tm_mon + 1,
                     l.tm.tm_mday, l.tm.tm_hour, l.tm.tm_min, l.tm.tm_sec, micros < 0 ? 0 : micros,
                     l.offset < 0 ? '-' : '+', off / 3600, (off % 3600) / 60);
}

nlohmann::json finite_or_null(double v) { return std::isfinite(v) ? nlohmann::json(v) : nlohmann::json(nullptr); }

// Resident bytes of this process, for the trim's report.
std::uint64_t own_resident_bytes() {
  const int fd = ::open("/proc/self/statm", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 0;
  char buf[128];
  const ssize_t n = ::read(fd, buf, sizeof buf - 1);
  ::close(fd);
  if (n <= 0) return 0;
  const auto parsed = platform::parse_proc_statm(std::string_view(buf, static_cast<std::size_t>(n)));
  return parsed ? parsed->second * static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE)) : 0;
}

void log_hardware(const std::string& brand, const std::string& arch, const std::vector<std::string>& gpus) {
  log::debug(kTarget, "hardware: cpu={} arch={} gpus={}", brand, arch, gpus);
}

boost::asio::awaitable<std::vector<std::string>> read_gpu_names_task(std::shared_ptr<platform::HostFacts> host,
                                                                     std::string brand, std::string arch) {
  auto job = [&host] { return host->gpu_names(); };
  auto names = co_await runtime::spawn_blocking(std::move(job));
  log_hardware(brand, arch, names);
  co_return names;
}

}  // namespace

struct ResourceMonitor::State {
  ResourceMonitorOptions options;
  std::shared_ptr<platform::HostFacts> host;
  std::string distinct_id;
  std::string cpu_brand;
  std::string cpu_arch;
  std::optional<std::filesystem::path> log_path;
  std::shared_ptr<core::HttpClient> client;  // only when reporting
  std::optional<analytics::IngestConfig> ingest;
  std::chrono::steady_clock::time_point start;
  std::optional<runtime::Handle> rt;
  // The GPU names arrive from the blocking pool; the first report waits for them.
  std::optional<runtime::JoinHandle<std::vector<std::string>>> gpu_read;
  std::optional<std::vector<std::string>> gpu_names;
};

// ---- ProcessSampler ----

ProcessSampler::ProcessSampler(std::shared_ptr<platform::HostFacts> host, std::chrono::steady_clock::time_point start)
    : host_(std::move(host)), start_(start) {}

void ProcessSampler::refresh(std::chrono::steady_clock::time_point now) {
  const auto rows = host_->process_table();
  memory_total_ = host_->memory_total_bytes();
  double seconds = 0;
  if (last_refresh_ && now > *last_refresh_) seconds = std::chrono::duration<double>(now - *last_refresh_).count();
  const double ticks_per_second = static_cast<double>(host_->clock_ticks_per_second());
  std::map<std::int64_t, Seen> next;
  for (const auto& r : rows) {
    Seen s{r.parent, r.cpu_ticks, r.resident_bytes, r.virtual_bytes, 0.0f};
    if (auto it = table_.find(r.pid); it != table_.end() && seconds > 0 && r.cpu_ticks >= it->second.ticks)
      s.cpu_percent = static_cast<float>(static_cast<double>(r.cpu_ticks - it->second.ticks) /
                                         (ticks_per_second * seconds) * 100.0);
    next.emplace(r.pid, s);
  }
  table_ = std::move(next);
  last_refresh_ = now;
}

ResourceMetrics ProcessSampler::collect_metrics(std::chrono::steady_clock::time_point now) const {
  ResourceMetrics m;
  m.system_total_memory_gb = static_cast<double>(memory_total_) / kGiB;
  m.runtime = std::chrono::duration_cast<std::chrono::milliseconds>(now - start_);
  if (m.runtime.count() < 0) m.runtime = {};
  const std::int64_t self = host_->self_pid();
  const auto own = table_.find(self);
  if (own == table_.end()) return m;
  std::uint64_t resident = own->second.resident;
  std::uint64_t virtual_size = own->second.virtual_size;
  float cpu = own->second.cpu_percent;
  for (const auto& [pid, s] : table_) {
    if (pid == self || s.parent != self) continue;
    resident += s.resident;
    virtual_size = std::max(virtual_size, s.virtual_size);
    cpu += s.cpu_percent;
  }
  m.total_memory_gb = static_cast<double>(resident) / kGiB;
  m.total_virtual_memory_gb = static_cast<double>(virtual_size) / kGiB;
  m.total_cpu_percent = cpu;
  m.memory_usage_percent = m.total_memory_gb / m.system_total_memory_gb * 100.0;
  return m;
}

// ---- ResourceMonitor ----

ResourceMonitor::ResourceMonitor(std::unique_ptr<State> state) : s_(std::move(state)) {}
ResourceMonitor::~ResourceMonitor() {
  if (s_->gpu_read) s_->gpu_read->abort();
}

std::shared_ptr<ResourceMonitor> ResourceMonitor::create(bool telemetry_enabled, ResourceMonitorOptions options) {
  auto s = std::make_unique<State>();
  s->host = options.host ? options.host : platform::proc_host_facts();
  s->rt = runtime::Handle::current();
  s->start = s->rt ? s->rt->clock().now() : std::chrono::steady_clock::now();

  // 1. The resource log.
  if (auto asked = options.env("SAVE_RESOURCE_USAGE"); asked && core::is_valid_utf8(*asked)) {
    const LocalTime l = local_time(s->rt ? s->rt->clock().system_now() : std::chrono::system_clock::now());
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y%m%d_%H%M%S", &l.tm);
    const std::string name = fmt::format("resource_usage_{}.json", stamp);
    std::filesystem::path path = options.log_dir.empty() ? std::filesystem::path(name) : options.log_dir / name;
    log::info(kTarget, "Resource usage data will be saved to file: {}", path.string());
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0) {
      log::error(kTarget, "Failed to create JSON file: {}", std::strerror(errno));
    } else {
      if (::write(fd, "[]", 2) != 2) log::error(kTarget, "Failed to initialize JSON file: {}", std::strerror(errno));
      ::close(fd);
    }
    s->log_path = std::move(path);
  }

  // 2. The report follows the analytics rule: telemetry on and an accepted ingest.
  if (telemetry_enabled) {
    auto ingest = analytics::resolve_ingest(options.env);
    if (ingest.config) {
      s->ingest = std::move(ingest.config);
      s->client = options.client ? options.client : core::curl_http_client();
    }
  }
  if (s->client)
    log::debug(kTarget, "Telemetry enabled, will send performance data to analytics ingest");
  else
    log::debug(kTarget, "Telemetry disabled, will not send performance data to analytics ingest");

  // 3, 4. Identity and CPU.
  s->distinct_id = analytics::make_distinct_id(options.env);
  s->cpu_brand = s->host->cpu_brand();
  s->cpu_arch = s->host->cpu_arch();
  s->options = std::move(options);

  // 5, 6. GPU names off the start-up path.
  if (s->rt) {
    s->gpu_read = runtime::spawn(*s->rt, "gpu_names", read_gpu_names_task(s->host, s->cpu_brand, s->cpu_arch));
  } else {
    s->gpu_names = s->host->gpu_names();
    log_hardware(s->cpu_brand, s->cpu_arch, *s->gpu_names);
  }
  return std::shared_ptr<ResourceMonitor>(new ResourceMonitor(std::move(s)));
}

const std::string& ResourceMonitor::distinct_id() const { return s_->distinct_id; }
const std::optional<std::filesystem::path>& ResourceMonitor::log_path() const { return s_->log_path; }
bool ResourceMonitor::reports() const { return s_->client != nullptr; }
const ResourceMonitorOptions& ResourceMonitor::options() const { return s_->options; }
const std::shared_ptr<platform::HostFacts>& ResourceMonitor::host() const { return s_->host; }
std::chrono::steady_clock::time_point ResourceMonitor::start_time() const { return s_->start; }

void ResourceMonitor::write_resource_log(const ResourceMetrics& m) const {
  if (!s_->log_path) return;
  const auto now = s_->rt ? s_->rt->clock().system_now() : std::chrono::system_clock::now();
  nlohmann::json record = {
      {"timestamp", local_rfc3339(now)},
      {"runtime_seconds", std::chrono::duration_cast<std::chrono::seconds>(m.runtime).count()},
      {"total_memory_gb", finite_or_null(m.total_memory_gb)},
      {"system_total_memory_gb", finite_or_null(m.system_total_memory_gb)},
      {"memory_usage_percent", finite_or_null(m.memory_usage_percent)},
      {"total_cpu_percent", finite_or_null(m.total_cpu_percent)},
      {"total_virtual_memory_gb", finite_or_null(m.total_virtual_memory_gb)},
  };
  std::string line = core::to_json_text(record);
  line += '\n';
  int fd = ::open(s_->log_path->c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) return;
  struct stat st {};
  if (::fstat(fd, &st) == 0 && static_cast<std::uintmax_t>(st.st_size) > kLogLimit) {
    ::close(fd);
    fd = ::open(s_->log_path->c_str(), O_WRONLY | O_APPEND | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0) return;
  }
  if (::write(fd, line.data(), line.size()) != static_cast<ssize_t>(line.size()))
    log::error(kTarget, "Failed to write resource log: {}", std::strerror(errno));
  ::close(fd);
}

// ---- the task ----

struct MonitoringTask::Impl {
  runtime::JoinHandle<void> task;
};

MonitoringTask::MonitoringTask() = default;
MonitoringTask::MonitoringTask(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
MonitoringTask::MonitoringTask(MonitoringTask&&) noexcept = default;
MonitoringTask& MonitoringTask::operator=(MonitoringTask&& o) noexcept {
  if (this != &o) {
    stop();
    impl_ = std::move(o.impl_);
  }
  return *this;
}
MonitoringTask::~MonitoringTask() { stop(); }
void MonitoringTask::stop() {
  if (impl_) impl_->task.abort();
}

namespace {

std::string report_properties(const ResourceMonitor& monitor, const ResourceMonitor::State& s, const ResourceMetrics& m,
                              std::chrono::milliseconds runtime, nlohmann::json& props) {
  const auto& host = *s.host;
  const auto gpus = s.gpu_names.value_or(std::vector<std::string>{});
  props = nlohmann::json::object();
  props["distinct_id"] = monitor.distinct_id();
  props["$lib"] = kReportLib;
  props["total_memory_gb"] = finite_or_null(m.total_memory_gb);
  props["system_total_memory_gb"] = finite_or_null(m.system_total_memory_gb);
  props["total_cpu_percent"] = finite_or_null(m.total_cpu_percent);
  props["memory_usage_percent"] = finite_or_null(m.total_memory_gb / m.system_total_memory_gb * 100.0);
  props["runtime_seconds"] = std::chrono::duration_cast<std::chrono::seconds>(runtime).count();
  props["os_name"] = host.os_name();
  props["os_version"] = host.os_version();
  props["kernel_version"] = host.kernel_version();
  props["cpu_count"] = host.logical_cpus();
  props["cpu_brand"] = s.cpu_brand;
  props["cpu_arch"] = s.cpu_arch;
  props["gpu_names"] = gpus;
  props["gpu_count"] = gpus.size();
  props["release"] = s.options.release;
  analytics::TelemetryContext::from_env(s.options.env).apply_to_properties(props, s.options.env);
  return analytics::event_payload(s.ingest->project_key, "resource_usage", props);
}

boost::asio::awaitable<void> send_report(std::shared_ptr<core::HttpClient> client, core::HttpRequest request) {
  auto job = [&client, &request] { return client->send(request); };
  auto sent = co_await runtime::spawn_blocking(std::move(job));
  if (!sent)
    log::error(kTarget, "Failed to send resource usage to analytics ingest: {}", sent.error().to_string());
  else
    log::debug(kTarget, "resource usage sent to analytics ingest: HTTP {}", sent->status);
}

boost::asio::awaitable<void> monitor_loop(std::shared_ptr<ResourceMonitor> monitor, ResourceMonitor::State* s) {
  const auto& o = s->options;
  ProcessSampler sampler(s->host, s->start);
  auto last_report = co_await runtime::now();
  auto job0 = [&sampler, &last_report] { sampler.refresh(last_report); };
  co_await runtime::spawn_blocking(std::move(job0));
  for (;;) {
    co_await runtime::sleep_for(o.sample_interval);
    const auto now = co_await runtime::now();
    std::uint64_t freed = 0;
    auto job = [&sampler, now, &freed] {
      sampler.refresh(now);
      const std::uint64_t before = own_resident_bytes();
      ::malloc_trim(0);
      const std::uint64_t after = own_resident_bytes();
      if (after < before) freed = before - after;
    };
    co_await runtime::spawn_blocking(std::move(job));
    if (freed > 0) log::debug(kTarget, "malloc_trim freed {} bytes", freed);

    bool report_tick = false;
    const auto since = now > last_report ? now - last_report : runtime::Duration::zero();
    if (since >= o.report_interval) {
      last_report = now;
      report_tick = true;
    }
    const ResourceMetrics m = sampler.collect_metrics(now);
    log::debug(kTarget, "Runtime: {}s, Memory: {:.1f}% ({:.2f} GB / {:.2f} GB), Virtual: {:.2f} GB, CPU: {:.1f}%",
               std::chrono::duration_cast<std::chrono::seconds>(m.runtime).count(), m.memory_usage_percent,
               m.total_memory_gb, m.system_total_memory_gb, m.total_virtual_memory_gb, m.total_cpu_percent);
    auto write = [&monitor, &m] { monitor->write_resource_log(m); };
    co_await runtime::spawn_blocking(std::move(write));

    if (!report_tick || !monitor->reports()) continue;
    if (!s->gpu_names && s->gpu_read) {
      auto names = co_await s->gpu_read->join();
      s->gpu_names = names ? std::move(*names) : std::vector<std::string>{};
      s->gpu_read.reset();
    }
    nlohmann::json props;
    core::HttpRequest request;
    request.method = "POST";
    request.url = s->ingest->base_url + "/capture/";
    request.headers = {{"Content-Type", "application/json"}};
    const auto runtime_now =
        std::chrono::duration_cast<std::chrono::milliseconds>((co_await runtime::now()) - s->start);
    request.body = report_properties(*monitor, *s, m, runtime_now, props);
    request.timeout = o.send_timeout;
    request.connect_timeout = o.send_timeout;
    if (log::enabled(log::Level::trace, kTarget))
      log::trace(kTarget, "Sending resource usage to analytics ingest: {}", core::to_json_text(props));
    // The send runs as its own task so the race ends at the timer even while curl still waits;
    // curl's own time-out ends the abandoned one.
    auto handle = runtime::spawn(co_await boost::asio::this_coro::executor, "resource_report",
                                 send_report(s->client, std::move(request)));
    auto joined = co_await runtime::timeout(o.send_timeout, handle.join());
    if (!joined) log::warn(kTarget, "analytics ingest request timed out");
  }
}

}  // namespace

MonitoringTask start_monitoring(std::shared_ptr<ResourceMonitor> monitor) {
  ResourceMonitor::State* state = monitor->s_.get();
  auto impl = std::make_unique<MonitoringTask::Impl>();
  impl->task = runtime::spawn("resource_monitor", monitor_loop(std::move(monitor), state));
  return MonitoringTask(std::move(impl));
}

}  // namespace vistrel::engine::resource_monitor
