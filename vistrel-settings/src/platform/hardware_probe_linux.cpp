#include <charconv>
#include <fstream>
#include <limits>
#include <set>
#include <sstream>
#include <string>
#include <utility>

#include "vistrel/core/window_pattern.hpp"
#include "vistrel/runtime/log.hpp"
#include "vistrel/settings/platform/hardware_probe.hpp"

namespace vistrel::settings::platform {
namespace {

constexpr std::string_view kLogTarget = "vistrel_engine::settings::platform";

std::optional<std::string> slurp(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream ss;
  ss << in.rdbuf();
  if (in.bad()) return std::nullopt;
  return ss.str();
}

template <class T>
std::optional<T> parse_number(std::string_view s) {
  s = core::trim_unicode_whitespace(s);
  T v{};
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (s.empty() || ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

bool is_cpu_dir_name(std::string_view name) {
  if (name.size() < 4 || !name.starts_with("cpu")) return false;
  for (char c : name.substr(3))
    if (c < '0' || c > '9') return false;
  return true;
}

std::uint32_t clamp_count(std::size_t n) {
  return static_cast<std::uint32_t>(std::min<std::size_t>(n, std::numeric_limits<std::uint32_t>::max()));
}

}  // namespace

LinuxHardwareProbe::LinuxHardwareProbe(std::filesystem::path proc_root, std::filesystem::path sys_root)
    : proc_root_(std::move(proc_root)), sys_root_(std::move(sys_root)) {}

HardwareReading LinuxHardwareProbe::read() const { return HardwareReading{memory_bytes(), physical_cores()}; }

std::uint64_t LinuxHardwareProbe::memory_bytes() const {
  const auto text = slurp(proc_root_ / "meminfo");
  if (!text) return 0;
  std::istringstream lines(*text);
  for (std::string line; std::getline(lines, line);) {
    if (!line.starts_with("MemTotal:")) continue;
    std::string_view rest = std::string_view(line).substr(9);
    rest = core::trim_unicode_whitespace(rest);
    if (rest.ends_with("kB")) rest.remove_suffix(2);
    const auto kib = parse_number<std::uint64_t>(rest);
    if (!kib || *kib > std::numeric_limits<std::uint64_t>::max() / 1024) return 0;
    return *kib * 1024;
  }
  return 0;
}

std::uint32_t LinuxHardwareProbe::physical_cores() const {
  std::set<std::pair<long long, long long>> pairs;
  std::error_code ec;
  const auto cpu_root = sys_root_ / "devices" / "system" / "cpu";
  for (std::filesystem::directory_iterator it(cpu_root, ec), end; !ec && it != end; it.increment(ec)) {
    if (!is_cpu_dir_name(it->path().filename().native())) continue;
    const auto topo = it->path() / "topology";
    const auto package = slurp(topo / "physical_package_id");
    const auto core = slurp(topo / "core_id");
    if (!package || !core) continue;
    const auto p = parse_number<long long>(*package);
    const auto c = parse_number<long long>(*core);
    if (p && c) pairs.emplace(*p, *c);
  }
  if (!pairs.empty()) return clamp_count(pairs.size());

  if (const auto text = slurp(proc_root_ / "cpuinfo")) {
    std::optional<long long> package, core;
    auto flush = [&] {
      if (package && core) pairs.emplace(*package, *core);
      package.reset();
      core.reset();
    };
    std::istringstream lines(*text);
    for (std::string line; std::getline(lines, line);) {
      const auto colon = line.find(':');
      const std::string_view key = core::trim_unicode_whitespace(std::string_view(line).substr(0, colon));
      if (key.empty() && colon == std::string::npos) {
        flush();  // a blank line ends one processor's block
        continue;
      }
      if (colon == std::string::npos) continue;
      const std::string_view value = std::string_view(line).substr(colon + 1);
      if (key == "processor") {
        flush();
      } else if (key == "physical id") {
        package = parse_number<long long>(value);
      } else if (key == "core id") {
        core = parse_number<long long>(value);
      }
    }
    flush();
  }
  if (!pairs.empty()) return clamp_count(pairs.size());
  return 1;
}

std::optional<HardwareReading> parse_fixed_hardware_spec(std::string_view spec) {
  if (!spec.starts_with("fixed:")) return std::nullopt;
  spec.remove_prefix(6);
  const auto colon = spec.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  auto digits = [](std::string_view s) {
    if (s.empty()) return false;
    for (char c : s)
      if (c < '0' || c > '9') return false;
    return true;
  };
  const auto bytes_text = spec.substr(0, colon), cores_text = spec.substr(colon + 1);
  if (!digits(bytes_text) || !digits(cores_text)) return std::nullopt;
  const auto bytes = parse_number<std::uint64_t>(bytes_text);
  const auto cores = parse_number<std::uint32_t>(cores_text);
  if (!bytes || !cores || *cores == 0) return std::nullopt;
  return HardwareReading{*bytes, *cores};
}

std::unique_ptr<HardwareProbe> hardware_probe_from_env(const core::EnvReader& env) {
  if (const auto value = env(kHardwareProbeVar); value && !core::trim_unicode_whitespace(*value).empty()) {
    if (const auto fixed = parse_fixed_hardware_spec(core::trim_unicode_whitespace(*value))) {
      return std::make_unique<FixedHardwareProbe>(*fixed);
    }
    log::warn(kLogTarget, "{} is not of the form fixed:<bytes>:<cores>; reading the machine instead",
              kHardwareProbeVar);
  }
  return std::make_unique<LinuxHardwareProbe>();
}

}  // namespace vistrel::settings::platform
