#include "vistrel/settings/device_tier.hpp"

#include <charconv>
#include <mutex>

#include "vistrel/core/utf8.hpp"
#include "vistrel/core/window_pattern.hpp"

namespace vistrel::settings {

std::string_view settings_text(DeviceTier tier) noexcept {
  switch (tier) {
    case DeviceTier::High:
      return "high";
    case DeviceTier::Mid:
      return "mid";
    case DeviceTier::Low:
      return "low";
  }
  return "low";
}

std::string_view display_text(DeviceTier tier) noexcept {
  switch (tier) {
    case DeviceTier::High:
      return "High";
    case DeviceTier::Mid:
      return "Mid";
    case DeviceTier::Low:
      return "Low";
  }
  return "Low";
}

std::optional<DeviceTier> parse_device_tier(std::string_view text) {
  // Only ASCII letters can lower-case into these words, so ASCII folding is the full rule here.
  std::string lower(text);
  for (char& c : lower)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  if (lower == "high") return DeviceTier::High;
  if (lower == "mid" || lower == "medium") return DeviceTier::Mid;
  if (lower == "low") return DeviceTier::Low;
  return std::nullopt;
}

DeviceTier device_tier_for(const platform::HardwareReading& r) noexcept {
  if (r.memory_bytes >= 24 * kGiB && r.physical_cores >= 8) return DeviceTier::High;
  if (r.memory_bytes >= 12 * kGiB || (r.physical_cores >= 6 && r.memory_bytes >= 9 * kGiB)) return DeviceTier::Mid;
  return DeviceTier::Low;
}

DeviceTier detect_device_tier(const platform::HardwareProbe& probe) { return device_tier_for(probe.read()); }

DeviceTier detect_device_tier() {
  return detect_device_tier(*platform::hardware_probe_from_env(core::process_env_reader()));
}

MacosVersion parse_macos_major_version(std::string_view output) {
  const std::string text = core::utf8_lossy(output);
  std::string_view t = core::trim_unicode_whitespace(text);
  t = t.substr(0, t.find('.'));
  if (!t.empty() && t.front() == '+') t.remove_prefix(1);
  if (t.empty()) return {};
  std::uint32_t major = 0;
  const auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), major);
  if (ec != std::errc() || end != t.data() + t.size()) return {};
  return MacosVersion{true, major};
}

MacosVersion macos_version_from(const platform::OsVersionProbe& probe) {
  const auto output = probe.sw_vers_output();
  if (!output) return {};
  return parse_macos_major_version(*output);
}

MacosVersion macos_major_version() {
  static std::once_flag once;
  static MacosVersion version;
  std::call_once(
      once, [] { version = macos_version_from(*platform::os_version_probe_from_env(core::process_env_reader())); });
  return version;
}

std::string_view default_audio_engine_for_tier(DeviceTier tier, MacosVersion version) noexcept {
  if (tier != DeviceTier::High) return "whisper-tiny";
  return version.parsed && version.major >= 26 ? "parakeet" : "whisper-large-v3-turbo-quantized";
}

std::string_view default_audio_engine_for_tier(DeviceTier tier) {
  // The version is only consulted for High, so other tiers never run the probe.
  if (tier != DeviceTier::High) return default_audio_engine_for_tier(tier, MacosVersion{});
  return default_audio_engine_for_tier(tier, macos_major_version());
}

bool engine_needs_fallback(std::string_view engine, DeviceTier tier, MacosVersion version) noexcept {
  if (engine != "parakeet" && engine != "parakeet-mlx") return false;
  if (tier != DeviceTier::High) return true;
  return !version.parsed || version.major < 26;
}

bool engine_needs_fallback(std::string_view engine, DeviceTier tier) {
  if (engine != "parakeet" && engine != "parakeet-mlx") return false;
  if (tier != DeviceTier::High) return true;
  return engine_needs_fallback(engine, tier, macos_major_version());
}

void apply_device_tier_defaults(RecordingSettings& s, DeviceTier tier, MacosVersion version) {
  switch (tier) {
    case DeviceTier::High:
      s.audio_transcription_engine = std::string(default_audio_engine_for_tier(tier, version));
      s.video_quality = "balanced";
      s.power_mode = "auto";
      break;
    case DeviceTier::Mid:
      s.audio_transcription_engine = "whisper-tiny";
      s.video_quality = "balanced";
      s.power_mode = "auto";
      s.use_all_monitors = false;
      s.monitor_ids = {"default"};
      break;
    case DeviceTier::Low:
      s.audio_transcription_engine = "whisper-tiny";
      s.video_quality = "low";
      s.power_mode = "battery_saver";
      s.use_all_monitors = false;
      s.monitor_ids = {"default"};
      break;
  }
}

void apply_device_tier_defaults(RecordingSettings& s, DeviceTier tier) {
  apply_device_tier_defaults(s, tier, tier == DeviceTier::High ? macos_major_version() : MacosVersion{});
}

}  // namespace vistrel::settings
