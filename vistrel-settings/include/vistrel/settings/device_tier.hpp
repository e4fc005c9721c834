#pragma once
// The machine's hardware class and the defaults chosen from it: the speech engine, and on a
// fresh install the video quality, power mode and monitors.
#include <cstdint>
#include <optional>
#include <string_view>

#include "vistrel/settings/platform/hardware_probe.hpp"
#include "vistrel/settings/platform/os_version_probe.hpp"
#include "vistrel/settings/recording_settings.hpp"

namespace vistrel::settings {

enum class DeviceTier : std::uint8_t { High = 0, Mid = 1, Low = 2 };

// Stored in `deviceTier`: "high", "mid", "low".
std::string_view settings_text(DeviceTier tier) noexcept;
// Shown in messages: "High", "Mid", "Low".
std::string_view display_text(DeviceTier tier) noexcept;

// Lower-cased, then "high", "mid" or "medium", "low"; anything else is nullopt.
std::optional<DeviceTier> parse_device_tier(std::string_view text);

inline constexpr std::uint64_t kGiB = 1024ull * 1024 * 1024;

// High: >= 24 GiB and >= 8 cores; Mid: >= 12 GiB, or >= 6 cores and >= 9 GiB; else Low.
DeviceTier device_tier_for(const platform::HardwareReading& reading) noexcept;
// A fresh reading through the process's probe (VISTREL_HARDWARE_PROBE or the Linux backend).
DeviceTier detect_device_tier();
DeviceTier detect_device_tier(const platform::HardwareProbe& probe);

struct MacosVersion {
  bool parsed = false;
  std::uint32_t major = 0;  // 0 when not parsed
  friend bool operator==(const MacosVersion&, const MacosVersion&) = default;
};

// Trimmed, the part before the first ".", an unsigned 32-bit decimal (one leading "+" allowed).
MacosVersion parse_macos_major_version(std::string_view sw_vers_output);
MacosVersion macos_version_from(const platform::OsVersionProbe& probe);
// Computed once per process (thread-safe) through the process's probe, then cached.
MacosVersion macos_major_version();

// Mid, Low: "whisper-tiny"; High: "parakeet" from version 26, else "whisper-large-v3-turbo-quantized".
std::string_view default_audio_engine_for_tier(DeviceTier tier, MacosVersion version) noexcept;
std::string_view default_audio_engine_for_tier(DeviceTier tier);

// Only "parakeet" and "parakeet-mlx" (exact) are ever replaced: on Mid and Low, and on High
// below version 26 or when the version is unknown.
bool engine_needs_fallback(std::string_view engine, DeviceTier tier, MacosVersion version) noexcept;
bool engine_needs_fallback(std::string_view engine, DeviceTier tier);

// Fresh-install defaults of the tier: engine, video quality, power mode and, below High,
// monitors (useAllMonitors false, monitorIds ["default"]).
void apply_device_tier_defaults(RecordingSettings& settings, DeviceTier tier, MacosVersion version);
void apply_device_tier_defaults(RecordingSettings& settings, DeviceTier tier);

}  // namespace vistrel::settings
