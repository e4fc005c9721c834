#pragma once
// What the resource monitor reads of the machine: a process table, memory and CPU facts, GPU
// names and the OS. The Linux backend reads a /proc root, `uname` and `lspci -mm`; tests point it
// at a /proc-shaped folder they rewrite between ticks and fix the other facts.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vistrel::settings::platform {
class OsVersionProbe;
}

namespace vistrel::engine::resource_monitor::platform {

struct ProcessRow {
  std::int64_t pid = 0;
  std::int64_t parent = 0;
  std::uint64_t cpu_ticks = 0;  // utime + stime, in clock ticks
  std::uint64_t resident_bytes = 0;
  std::uint64_t virtual_bytes = 0;
};

struct ProcStat {
  std::int64_t pid = 0;
  std::string name;
  std::int64_t parent = 0;
  std::uint64_t utime = 0;
  std::uint64_t stime = 0;
};
// One /proc/<pid>/stat line. The name runs to the last ")", since it may hold spaces and brackets.
std::optional<ProcStat> parse_proc_stat(std::string_view text);
// (virtual pages, resident pages) of a /proc/<pid>/statm line.
std::optional<std::pair<std::uint64_t, std::uint64_t>> parse_proc_statm(std::string_view text);

// GPU names of `lspci -mm` output: display-class rows ("VGA compatible controller", "3D
// controller", "Display controller") as "<vendor> <device>"; at most 8, each cut to 200 bytes on
// a character boundary.
std::vector<std::string> parse_lspci_gpus(std::string_view output);
// Runs `program -mm`, polling for its exit every 50 ms; past `limit` it is killed and reaped and
// there are no names. A missing program or a failed run gives none.
std::vector<std::string> read_gpu_names(const std::string& program,
                                        std::chrono::milliseconds limit = std::chrono::seconds(5));

class HostFacts {
 public:
  virtual ~HostFacts() = default;
  virtual std::int64_t self_pid() const = 0;
  // Every readable process; one that ends while it is read is left out.
  virtual std::vector<ProcessRow> process_table() const = 0;
  virtual std::uint64_t memory_total_bytes() const = 0;
  virtual std::uint32_t logical_cpus() const = 0;
  virtual long clock_ticks_per_second() const = 0;
  virtual std::string cpu_brand() const = 0;
  virtual std::string cpu_arch() const = 0;
  // Blocks up to about 5 s.
  virtual std::vector<std::string> gpu_names() const = 0;
  virtual std::string os_name() const = 0;
  virtual std::string kernel_version() const = 0;
  // The macOS product version; empty on Linux.
  virtual std::string os_version() const = 0;
};

// Facts a test fixes; unset ones come from the machine.
struct FixedHostFacts {
  std::optional<std::int64_t> self_pid;
  std::optional<std::uint32_t> logical_cpus;
  std::optional<long> clock_ticks_per_second;
  std::optional<long> page_size;
  std::optional<std::string> cpu_brand;
  std::optional<std::string> cpu_arch;
  std::optional<std::vector<std::string>> gpu_names;
  std::optional<std::string> os_name;
  std::optional<std::string> kernel_version;
};

struct ProcHostOptions {
  std::filesystem::path proc_root = "/proc";
  std::string lspci_program = "lspci";
  std::shared_ptr<const settings::platform::OsVersionProbe> os_version;  // null: none
  FixedHostFacts fixed;
};

// The Linux backend (and, over a fixture root with fixed facts, the scripted one).
std::shared_ptr<HostFacts> proc_host_facts(ProcHostOptions options = {});

}  // namespace vistrel::engine::resource_monitor::platform
