#include "vistrel/settings/platform/os_version_probe.hpp"

namespace vistrel::settings::platform {

std::unique_ptr<OsVersionProbe> os_version_probe_from_env(const core::EnvReader& env) {
  constexpr std::string_view kPrefix = "fixed:";
  if (const auto value = env(kOsVersionProbeVar); value && std::string_view(*value).starts_with(kPrefix)) {
    return std::make_unique<ScriptedOsVersionProbe>(value->substr(kPrefix.size()));
  }
  return std::make_unique<LinuxOsVersionProbe>();
}

}  // namespace vistrel::settings::platform
