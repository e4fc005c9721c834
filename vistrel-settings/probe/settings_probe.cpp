// Shows what the settings layer sees on this machine: hardware, tier, default engine, the
// fallback verdict for "parakeet", and the record configuration built from <data-dir>/config.toml.
#include <cstdio>

#include <CLI/CLI.hpp>
#include <fmt/format.h>

#include "vistrel/core/env_reader.hpp"
#include "vistrel/core/paths.hpp"
#include "vistrel/settings/device_tier.hpp"
#include "vistrel/settings/record_config.hpp"

namespace s = vistrel::settings;

int main(int argc, char** argv) {
  CLI::App app{"settings-probe: hardware tier and record configuration"};
  std::string data_dir;
  app.add_option("--data-dir", data_dir, "Data folder holding config.toml (default: the engine's data folder)");
  CLI11_PARSE(app, argc, argv);
  const std::filesystem::path dir =
      data_dir.empty() ? vistrel::core::default_data_dir() : std::filesystem::path(data_dir);

  const auto env = vistrel::core::process_env_reader();
  const auto reading = s::platform::hardware_probe_from_env(env)->read();
  const auto tier = s::device_tier_for(reading);
  fmt::print("memory: {} bytes ({:.1f} GiB)\n", reading.memory_bytes,
             static_cast<double>(reading.memory_bytes) / static_cast<double>(s::kGiB));
  fmt::print("physical cores: {}\n", reading.physical_cores);
  fmt::print("tier: {}\n", s::display_text(tier));
  fmt::print("default engine: {}\n", s::default_audio_engine_for_tier(tier));
  fmt::print("parakeet needs fallback: {}\n", s::engine_needs_fallback("parakeet", tier));

  const auto path = dir / "config.toml";
  auto settings = s::RecordingSettings::load_toml(path);
  if (!settings) {
    fmt::print(stderr, "{}\n", settings.error().message);
    return 1;
  }
  fmt::print("{}\n", s::debug_string(s::build_record_config(*settings, dir, env)));
  return 0;
}
