#pragma once
// The macOS product version, as `sw_vers -productVersion` prints it. Linux has no such
// command: its backend reports that it cannot be started, without spawning anything. The
// scripted backend (VISTREL_OS_VERSION_PROBE=fixed:<output>) supplies the output text.
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "vistrel/core/env_reader.hpp"

namespace vistrel::settings::platform {

class OsVersionProbe {
 public:
  virtual ~OsVersionProbe() = default;
  // The command's standard output, or nullopt when it cannot be started.
  virtual std::optional<std::string> sw_vers_output() const = 0;
};

class LinuxOsVersionProbe final : public OsVersionProbe {
 public:
  std::optional<std::string> sw_vers_output() const override { return std::nullopt; }
};

class ScriptedOsVersionProbe final : public OsVersionProbe {
 public:
  explicit ScriptedOsVersionProbe(std::string output) : output_(std::move(output)) {}
  std::optional<std::string> sw_vers_output() const override { return output_; }

 private:
  std::string output_;
};

inline constexpr std::string_view kOsVersionProbeVar = "VISTREL_OS_VERSION_PROBE";

std::unique_ptr<OsVersionProbe> os_version_probe_from_env(const core::EnvReader& env);

}  // namespace vistrel::settings::platform
