#pragma once
// What the device tier needs of the machine: total physical memory and physical cores.
// The Linux backend reads /proc and /sys (roots injectable for fixture trees); the scripted
// backend is chosen with VISTREL_HARDWARE_PROBE=fixed:<bytes>:<cores>.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string_view>

#include "vistrel/core/env_reader.hpp"

namespace vistrel::settings::platform {

struct HardwareReading {
  std::uint64_t memory_bytes = 0;
  std::uint32_t physical_cores = 1;
  friend bool operator==(const HardwareReading&, const HardwareReading&) = default;
};

class HardwareProbe {
 public:
  virtual ~HardwareProbe() = default;
  // A fresh reading; never fails (unknown memory is 0 bytes, unknown cores are 1).
  virtual HardwareReading read() const = 0;
};

class LinuxHardwareProbe final : public HardwareProbe {
 public:
  explicit LinuxHardwareProbe(std::filesystem::path proc_root = "/proc", std::filesystem::path sys_root = "/sys");
  HardwareReading read() const override;

  // MemTotal of <proc>/meminfo in bytes; 0 when unreadable.
  std::uint64_t memory_bytes() const;
  // Distinct (physical_package_id, core_id) pairs under <sys>/devices/system/cpu/cpuN/topology,
  // else distinct ("physical id", "core id") pairs of <proc>/cpuinfo, else 1.
  std::uint32_t physical_cores() const;

 private:
  std::filesystem::path proc_root_;
  std::filesystem::path sys_root_;
};

class FixedHardwareProbe final : public HardwareProbe {
 public:
  explicit FixedHardwareProbe(HardwareReading reading) : reading_(reading) {}
  HardwareReading read() const override { return reading_; }

 private:
  HardwareReading reading_;
};

inline constexpr std::string_view kHardwareProbeVar = "VISTREL_HARDWARE_PROBE";

// "fixed:<bytes>:<cores>" (decimal, cores at least 1), else nullopt.
std::optional<HardwareReading> parse_fixed_hardware_spec(std::string_view spec);

// The scripted backend when VISTREL_HARDWARE_PROBE names one, else the Linux backend
// (an unusable value is logged and ignored).
std::unique_ptr<HardwareProbe> hardware_probe_from_env(const core::EnvReader& env);

}  // namespace vistrel::settings::platform
