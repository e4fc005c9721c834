// The resource monitor over a scripted /proc root and over the machine's own: sums and maxima,
// CPU percent between ticks, the tick and report timing, GPU names from lspci, the resource log.
#include <fstream>
#include <thread>

#include <dirent.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <sys/stat.h>
#include <unistd.h>

#include "vistrel/core/process.hpp"
#include "vistrel/engine/resource_monitor/resource_monitor.hpp"
#include "vistrel/runtime/runtime.hpp"
#include "vistrel/runtime/task.hpp"
#include "vistrel/runtime/virtual_clock.hpp"
#include "vistrel/testing/fake_ingest.hpp"
#include "vistrel/testing/log_capture.hpp"
#include "vistrel/testing/temp_dir.hpp"

namespace vistrel::engine::resource_monitor {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using platform::FixedHostFacts;
using platform::ProcHostOptions;
constexpr double kGiB = 1024.0 * 1024.0 * 1024.0;

// A /proc-shaped folder: meminfo and <pid>/stat, <pid>/statm (pages of 4096 bytes).
class ProcRoot {
 public:
  ProcRoot() { write("meminfo", "MemTotal:       16777216 kB\nMemFree:         1000 kB\n"); }
  void process(int pid, int parent, std::string name, std::uint64_t ticks, std::uint64_t resident_pages,
               std::uint64_t virtual_pages) {
    std::filesystem::create_directories(dir_.path() / std::to_string(pid));
    // utime carries the ticks; the fields between are zeros.
    write(std::to_string(pid) + "/stat",
          fmt::format("{} ({}) S {} 0 0 0 0 0 0 0 0 0 {} 0 0 0 20 0 1 0 0 0 0\n", pid, name, parent, ticks));
    write(std::to_string(pid) + "/statm", fmt::format("{} {} 0 0 0 0 0\n", virtual_pages, resident_pages));
  }
  void remove(int pid) { std::filesystem::remove_all(dir_.path() / std::to_string(pid)); }
  const std::filesystem::path& path() const { return dir_.path(); }

  std::shared_ptr<platform::HostFacts> host(std::int64_t self = 100) const {
    ProcHostOptions o;
    o.proc_root = dir_.path();
    o.fixed = FixedHostFacts{.self_pid = self,
                             .logical_cpus = 8,
                             .clock_ticks_per_second = 100,
                             .page_size = 4096,
                             .cpu_brand = "Test CPU",
                             .cpu_arch = "x86_64",
                             .gpu_names = std::vector<std::string>{"Acme GPU"},
                             .os_name = "Linux",
                             .kernel_version = "6.1.0-test"};
    return platform::proc_host_facts(std::move(o));
  }

 private:
  void write(const std::string& rel, const std::string& text) {
    std::ofstream(dir_.path() / rel, std::ios::trunc) << text;
  }
  testing::TempDir dir_{"proc-root", testing::TempDir::Env::untouched};
};

constexpr std::uint64_t kGiBPages = (1ull << 30) / 4096;

TEST(TelemetryResourceMonitor, OwnProcessAndDirectChildren) {
  ProcRoot root;
  // Names with spaces and brackets: read to the last ")".
  root.process(100, 1, "vistrel-engine", 1000, kGiBPages, 4 * kGiBPages);
  root.process(101, 100, "ffmpeg (x) y)", 500, 2 * kGiBPages, 3 * kGiBPages);
  root.process(102, 100, "sh", 0, kGiBPages / 2, 8 * kGiBPages);
  root.process(103, 101, "grandchild", 0, 10 * kGiBPages, 20 * kGiBPages);
  root.process(200, 1, "other", 0, 7 * kGiBPages, 30 * kGiBPages);
  const auto t0 = std::chrono::steady_clock::time_point{} + 1000s;
  ProcessSampler sampler(root.host(), t0);
  sampler.refresh(t0);
  auto m = sampler.collect_metrics(t0);
  EXPECT_DOUBLE_EQ(m.total_memory_gb, 3.5);
  EXPECT_DOUBLE_EQ(m.total_virtual_memory_gb, 8.0);  // the largest, not the sum
  EXPECT_DOUBLE_EQ(m.system_total_memory_gb, 16.0);
  EXPECT_DOUBLE_EQ(m.memory_usage_percent, 3.5 / 16.0 * 100.0);
  EXPECT_EQ(m.total_cpu_percent, 0.0f);  // no earlier reading yet

  // 30 s later at 100 ticks/s: 300 ticks are 10 % of a core, 1500 are 50 %.
  root.process(100, 1, "vistrel-engine", 1300, kGiBPages, 4 * kGiBPages);
  root.process(101, 100, "ffmpeg (x) y)", 2000, 2 * kGiBPages, 3 * kGiBPages);
  root.process(200, 1, "other", 3000, 7 * kGiBPages, 30 * kGiBPages);
  sampler.refresh(t0 + 30s);
  m = sampler.collect_metrics(t0 + 30s);
  EXPECT_NEAR(m.total_cpu_percent, 60.0f, 1e-3);
  EXPECT_EQ(m.runtime, 30s);

  // Without its own row: zeros, the system total still there.
  root.remove(100);
  sampler.refresh(t0 + 60s);
  m = sampler.collect_metrics(t0 + 60s);
  EXPECT_EQ(m.total_memory_gb, 0.0);
  EXPECT_EQ(m.total_virtual_memory_gb, 0.0);
  EXPECT_EQ(m.total_cpu_percent, 0.0f);
  EXPECT_EQ(m.memory_usage_percent, 0.0);
  EXPECT_DOUBLE_EQ(m.system_total_memory_gb, 16.0);
}

TEST(TelemetryResourceMonitor, LspciRowsBecomeGpuNames) {
  const std::string cut_source = std::string(199, 'a') + "\xc3\xa9";  // "é" spans bytes 200 and 201
  struct Case {
    const char* name;
    std::string output;
    std::vector<std::string> expected;
  };
  const std::vector<Case> cases = {
      {"display classes only",
       "00:00.0 \"Host bridge\" \"Intel Corporation\" \"Device 0d57\" -p00 \"\" \"\"\n"
       "00:02.0 \"VGA compatible controller\" \"Intel Corporation\" \"UHD Graphics 620\" -r07 -p00 \"Lenovo\" "
       "\"Device 2258\"\n"
       "01:00.0 \"3D controller\" \"NVIDIA Corporation\" \"GP108M [GeForce MX150]\" -ra1 -p00 \"Lenovo\" \"\"\n"
       "02:00.0 \"Display controller\" \"Advanced Micro Devices, Inc. [AMD/ATI]\" \"Navi 14\" \"\" \"\"\n",
       {"Intel Corporation UHD Graphics 620", "NVIDIA Corporation GP108M [GeForce MX150]",
        "Advanced Micro Devices, Inc. [AMD/ATI] Navi 14"}},
      {"padding inside the quotes is trimmed",
       "00:02.0 \"VGA compatible controller\" \"  Red Hat, Inc.  \" \"  QXL paravirtual graphic card \" -r05\n",
       {"Red Hat, Inc. QXL paravirtual graphic card"}},
      {"an empty device keeps the vendor", "00:02.0 \"VGA compatible controller\" \"Acme\" \"\"\n", {"Acme"}},
      {"nothing named gives nothing", "00:02.0 \"VGA compatible controller\" \"\" \"\"\n", {}},
      {"a short row is skipped", "00:02.0 \"VGA compatible controller\"\n", {}},
      {"no output", "", {}},
      {"200 bytes, cut before a character that does not fit",
       "00:02.0 \"VGA compatible controller\" \"" + cut_source + "\" \"\"\n",
       {std::string(199, 'a')}},
  };
  for (const auto& c : cases) EXPECT_EQ(platform::parse_lspci_gpus(c.output), c.expected) << c.name;
  std::string nine;
  for (int i = 0; i < 9; ++i) nine += fmt::format("0{}:00.0 \"3D controller\" \"V\" \"G{}\"\n", i, i);
  const auto eight = platform::parse_lspci_gpus(nine);
  ASSERT_EQ(eight.size(), 8u);
  EXPECT_EQ(eight.back(), "V G7");
}

// Direct children of this process, from the real /proc.
std::vector<std::int64_t> children_of_self() {
  std::vector<std::int64_t> out;
  for (const auto& e : std::filesystem::directory_iterator("/proc")) {
    const std::string name = e.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream in(e.path() / "stat");
    std::string text((std::istreambuf_iterator<char>(in)), {});
    auto s = platform::parse_proc_stat(text);
    if (s && s->parent == ::getpid()) out.push_back(s->pid);
  }
  return out;
}

TEST(TelemetryResourceMonitor, LspciThatHangsOrFailsGivesNoNames) {
  testing::TempDir dir("fake-lspci", testing::TempDir::Env::untouched);
  auto script = [&](const char* name, const char* body) {
    const std::string path = dir.file(name);
    std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
    ::chmod(path.c_str(), 0755);
    return path;
  };
  const auto hangs = script("hangs", "exec sleep 60");
  const auto fails = script("fails", "echo '00:02.0 \"VGA compatible controller\" \"A\" \"B\"'; exit 1");
  const auto works = script("works", "echo '00:02.0 \"VGA compatible controller\" \"A\" \"B\"'");
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_TRUE(platform::read_gpu_names(hangs).empty());  // the default 5 s limit
  const auto took = std::chrono::steady_clock::now() - t0;
  EXPECT_GE(took, 5s);
  EXPECT_LT(took, 8s);
  EXPECT_TRUE(children_of_self().empty());  // killed and reaped
  EXPECT_TRUE(platform::read_gpu_names(fails).empty());
  EXPECT_TRUE(platform::read_gpu_names(dir.file("missing")).empty());
  EXPECT_EQ(platform::read_gpu_names(works), (std::vector<std::string>{"A B"}));
}

std::shared_ptr<runtime::VirtualClock> vclock() {
  static auto c = std::make_shared<runtime::VirtualClock>();
  return c;
}
runtime::Runtime& vrt() {
  static std::unique_ptr<runtime::Runtime> r = [] {
    auto x = runtime::Runtime::create({.worker_threads = 2, .clock = vclock()});
    if (!x) std::abort();
    return std::move(*x);
  }();
  return *r;
}

struct Started {
  std::shared_ptr<ResourceMonitor> monitor;
  MonitoringTask task;
};

Started start_on_virtual_clock(bool telemetry, ResourceMonitorOptions o) {
  auto run = [](bool t, ResourceMonitorOptions opts) -> boost::asio::awaitable<Started> {
    Started s;
    s.monitor = ResourceMonitor::create(t, std::move(opts));
    s.task = start_monitoring(s.monitor);
    co_return s;
  };
  return vrt().block_on(run(telemetry, std::move(o))).value();
}

TEST(TelemetryResourceMonitor, SamplesEveryThirtySecondsAndReportsEveryMinute) {
  testing::FakeIngest ingest;
  ASSERT_TRUE(ingest.ok());
  ProcRoot root;
  root.process(100, 1, "vistrel-engine", 0, kGiBPages, kGiBPages);
  for (const bool telemetry : {true, false}) {
    SCOPED_TRACE(telemetry ? "telemetry on" : "telemetry off");
    auto logs = testing::LogCapture::install();
    ResourceMonitorOptions o;
    o.env = core::map_env_reader({{"VISTREL_ANALYTICS_BASE_URL", ingest.base_url()},
                                  {"VISTREL_ANALYTICS_PROJECT_KEY", "test-key"},
                                  {"VISTREL_SUPPORT_ID", "sup-1"}});
    o.release = "vistrel-engine@0.0.1";
    o.host = root.host();
    const auto timers = vclock()->pending_timers();
    auto started = start_on_virtual_clock(telemetry, std::move(o));
    EXPECT_EQ(started.monitor->reports(), telemetry);
    ASSERT_TRUE(vclock()->wait_for_timers(timers + 1));
    const auto seen = ingest.events().size();

    auto wait_lines = [&](std::string_view text, std::size_t n) {
      const auto end = std::chrono::steady_clock::now() + 5s;
      while (logs->count(text) < n && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(5ms);
      return logs->count(text) == n;
    };
    std::size_t reports = 0;
    auto tick = [&](int n, bool report) {
      vclock()->advance(30s);
      ASSERT_TRUE(wait_lines("Runtime: ", static_cast<std::size_t>(n)));
      // A report races its own timer: let it end before the next tick's sleep is counted.
      if (report && telemetry) {
        ASSERT_TRUE(wait_lines("resource usage sent to analytics ingest: HTTP 200", ++reports));
      }
      ASSERT_TRUE(vclock()->wait_for_timers(timers + 1));
    };
    tick(1, false);  // 30 s: a sample, no report
    EXPECT_EQ(logs->find("Runtime: ").at(0).message,
              "Runtime: 30s, Memory: 6.2% (1.00 GB / 16.00 GB), Virtual: 1.00 GB, CPU: 0.0%");
    tick(2, true);   // 60 s: the first report
    tick(3, false);  // 90 s
    tick(4, true);   // 120 s: the second
    if (telemetry) {
      ASSERT_TRUE(ingest.wait_for(seen + 2));
      const json e = ingest.events().at(seen);
      EXPECT_EQ(e["api_key"], "test-key");
      EXPECT_EQ(e["event"], "resource_usage");
      const json& p = e["properties"];
      EXPECT_EQ(p["distinct_id"], "sup-1");
      EXPECT_EQ(p["$lib"], "libcurl");
      EXPECT_EQ(p["total_memory_gb"], 1.0);
      EXPECT_EQ(p["system_total_memory_gb"], 16.0);
      EXPECT_EQ(p["memory_usage_percent"], 6.25);
      EXPECT_EQ(p["runtime_seconds"], 60);
      EXPECT_EQ(p["cpu_count"], 8);
      EXPECT_EQ(p["cpu_brand"], "Test CPU");
      EXPECT_EQ(p["gpu_names"], json::array({"Acme GPU"}));
      EXPECT_EQ(p["gpu_count"], 1);
      EXPECT_EQ(p["os_name"], "Linux");
      EXPECT_EQ(p["os_version"], "");
      EXPECT_EQ(p["kernel_version"], "6.1.0-test");
      EXPECT_EQ(p["release"], "vistrel-engine@0.0.1");
      EXPECT_EQ(p["vistrel_support_id"], "sup-1");
      EXPECT_EQ(p["$set"]["vistrel_distribution"], "source");
      EXPECT_EQ(ingest.events().at(seen + 1)["properties"]["runtime_seconds"], 120);
    } else {
      std::this_thread::sleep_for(200ms);
      EXPECT_EQ(ingest.events().size(), seen);
      EXPECT_TRUE(logs->contains("Telemetry disabled, will not send performance data to analytics ingest"));
    }
    started.task.stop();
    // The stopped task's sleep goes before the next round counts from here again.
    for (int i = 0; i < 5000 && vclock()->pending_timers() > timers; ++i) std::this_thread::sleep_for(1ms);
    ASSERT_EQ(vclock()->pending_timers(), timers);
    log::install(nullptr);
  }
}

TEST(TelemetryResourceMonitor, ASlowIngestEndsTheReportAtTheTimer) {
  testing::FakeIngest ingest({.stall_seconds = 30});
  ASSERT_TRUE(ingest.ok());
  ProcRoot root;
  root.process(100, 1, "vistrel-engine", 0, kGiBPages, kGiBPages);
  auto logs = testing::LogCapture::install();
  ResourceMonitorOptions o;
  o.env =
      core::map_env_reader({{"VISTREL_ANALYTICS_BASE_URL", ingest.base_url()}, {"VISTREL_ANALYTICS_PROJECT_KEY", "k"}});
  o.host = root.host();
  const auto timers = vclock()->pending_timers();
  auto started = start_on_virtual_clock(true, std::move(o));
  ASSERT_TRUE(vclock()->wait_for_timers(timers + 1));
  vclock()->advance(30s);
  ASSERT_TRUE(vclock()->wait_for_timers(timers + 1));
  vclock()->advance(30s);
  ASSERT_TRUE(ingest.wait_for(1));
  ASSERT_TRUE(vclock()->wait_for_timers(timers + 1));  // the report's timer
  vclock()->advance(5s);
  const auto end = std::chrono::steady_clock::now() + 5s;
  while (!logs->contains("analytics ingest request timed out") && std::chrono::steady_clock::now() < end)
    std::this_thread::sleep_for(5ms);
  EXPECT_EQ(logs->count(log::Level::warn, "analytics ingest request timed out"), 1u);
  started.task.stop();
  log::install(nullptr);
}

TEST(TelemetryResourceLog, FileLinesAndTheTenMebibyteReset) {
  auto make = [](testing::TempDir& dir, std::optional<std::string> asked) {
    std::map<std::string, std::string, std::less<>> vars;
    if (asked) vars["SAVE_RESOURCE_USAGE"] = *asked;
    ResourceMonitorOptions o;
    o.env = core::map_env_reader(vars);
    o.log_dir = dir.path();
    ProcHostOptions h;
    h.fixed.gpu_names = std::vector<std::string>{};
    o.host = platform::proc_host_facts(h);
    return ResourceMonitor::create(false, std::move(o));
  };
  auto read = [](const std::filesystem::path& p) {
    std::ifstream in(p);
    return std::string((std::istreambuf_iterator<char>(in)), {});
  };
  {
    testing::TempDir dir("rlog-unset", testing::TempDir::Env::untouched);
    auto logs = testing::LogCapture::install();
    auto m = make(dir, std::nullopt);
    EXPECT_FALSE(m->log_path());
    m->write_resource_log({});
    EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
    EXPECT_FALSE(logs->contains("Resource usage data will be saved"));
    log::install(nullptr);
  }
  testing::TempDir dir("rlog", testing::TempDir::Env::untouched);
  auto m = make(dir, "");
  ASSERT_TRUE(m->log_path());
  EXPECT_TRUE(m->log_path()->filename().string().starts_with("resource_usage_"));
  EXPECT_EQ(read(*m->log_path()), "[]");
  ResourceMetrics a;
  a.total_memory_gb = 1.5;
  a.system_total_memory_gb = 16;
  a.memory_usage_percent = 1.5 / 16 * 100;
  a.total_cpu_percent = 12.5f;
  a.total_virtual_memory_gb = 4;
  a.runtime = 30s;
  ResourceMetrics b = a;
  b.runtime = 60s;
  b.total_cpu_percent = std::numeric_limits<float>::quiet_NaN();
  m->write_resource_log(a);
  m->write_resource_log(b);
  const std::string text = read(*m->log_path());
  ASSERT_TRUE(text.starts_with("[]{"));
  const auto first_end = text.find('\n');
  ASSERT_NE(first_end, std::string::npos);
  const json first = json::parse(text.substr(2, first_end - 2));
  const json second = json::parse(text.substr(first_end + 1));
  EXPECT_EQ(first["runtime_seconds"], 30);
  EXPECT_EQ(first["total_cpu_percent"], 12.5);
  EXPECT_TRUE(second["total_cpu_percent"].is_null());
  EXPECT_EQ(second["runtime_seconds"], 60);
  // Keys in byte order, the timestamp local RFC 3339 with its offset.
  EXPECT_TRUE(text.substr(2).starts_with("{\"memory_usage_percent\":"));
  EXPECT_EQ(first["timestamp"].get<std::string>().size(), std::string("2024-01-01T00:00:00.000000+00:00").size());

  std::filesystem::resize_file(*m->log_path(), 11u << 20);
  m->write_resource_log(a);
  const std::string after = read(*m->log_path());
  EXPECT_EQ(std::count(after.begin(), after.end(), '\n'), 1);
  EXPECT_EQ(json::parse(after)["runtime_seconds"], 30);
}

TEST(TelemetryResourceProc, AChildsMemoryAndCpuCount) {
  auto host = platform::proc_host_facts();
  ProcessSampler sampler(host, std::chrono::steady_clock::now());
  auto sample = [&] {
    const auto now = std::chrono::steady_clock::now();
    sampler.refresh(now);
    return sampler.collect_metrics(now);
  };
  const double before = sample().total_memory_gb;
  auto child = core::spawn(core::Command("python3")
                               .arg("-c")
                               .arg("import sys\nb = bytearray(512 << 20)\n"
                                    "for i in range(0, len(b), 4096): b[i] = 1\n"
                                    "print('ready', flush=True)\nsys.stdin.read()\n")
                               .stdin_to(core::Stdio::pipe())
                               .stdout_to(core::Stdio::pipe()));
  ASSERT_TRUE(child);
  char buf[16];
  ASSERT_GT(::read(child->stdout_fd(), buf, sizeof buf), 0);
  const double during = sample().total_memory_gb;
  EXPECT_GE(during - before, 0.45);
  child->close_stdin();
  ASSERT_TRUE(child->wait());
  EXPECT_LT(sample().total_memory_gb - before, 0.2);

  // A busy child says how much CPU it has used at each reading; the sampler's figure must match
  // it, whatever share of a core the machine's load leaves it.
  auto busy = core::spawn(core::Command("python3")
                              .arg("-c")
                              .arg("import select, sys, time\n"
                                   "while True:\n"
                                   "    if select.select([sys.stdin], [], [], 0)[0]:\n"
                                   "        if sys.stdin.readline().strip() != 't': break\n"
                                   "        print(time.process_time(), flush=True)\n"
                                   "    for _ in range(20000): pass\n")
                              .stdin_to(core::Stdio::pipe())
                              .stdout_to(core::Stdio::pipe()));
  ASSERT_TRUE(busy);
  auto cpu_seconds = [&] {
    EXPECT_EQ(::write(busy->stdin_fd(), "t\n", 2), 2);
    std::string line;
    char c = 0;
    while (::read(busy->stdout_fd(), &c, 1) == 1 && c != '\n') line += c;
    return std::stod(line);
  };
  std::this_thread::sleep_for(300ms);
  const double c0 = cpu_seconds();
  const auto t0 = std::chrono::steady_clock::now();
  sampler.refresh(t0);
  std::this_thread::sleep_for(2s);
  const double c1 = cpu_seconds();
  const auto t1 = std::chrono::steady_clock::now();
  sampler.refresh(t1);
  const double expected = (c1 - c0) / std::chrono::duration<double>(t1 - t0).count() * 100.0;
  const float measured = sampler.collect_metrics(t1).total_cpu_percent;
  EXPECT_NEAR(measured, expected, 15.0);
  if (expected >= 65.0) {
    EXPECT_GE(measured, 50.0f);
  }
  busy->close_stdin();
  (void)busy->wait();
}

}  // namespace
}  // namespace vistrel::engine::resource_monitor
