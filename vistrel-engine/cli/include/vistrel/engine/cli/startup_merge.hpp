#pragma once
// How `record` turns the stored recording settings, its own options and "config.toml" into the
// settings it runs with: the store wins except over options typed on the command line; the TOML
// file only contributes a hardware tier; then the tier and the speech-engine fallback are
// settled and the result is written back when it is new or was changed from the command line.
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string_view>

#include "vistrel/engine/cli/commands.hpp"
#include "vistrel/secrets/error.hpp"
#include "vistrel/settings/device_tier.hpp"
#include "vistrel/settings/recording_settings.hpp"

namespace vistrel::engine::cli {

// Settings made from the options over the defaults (the store holds none). Every option that
// has a settings key is taken, given or defaulted; "apiAuth" stays at its default.
settings::RecordingSettings settings_from_cli(const RecordArgs& args);

// Applies, in flag order, each option whose explicit flag is set over settings read from the
// store. Logs a warning at "vistrel_engine::cli" when a typed audio-input or monitor option
// re-enables audio or vision that the store had disabled.
void apply_cli_overrides(const RecordArgs& args, settings::RecordingSettings& settings,
                         const RecordExplicitFlags& flags);

// Whether any of the 37 explicit flags is set.
bool any_explicit_flag(const RecordExplicitFlags& flags) noexcept;

// What the assembly needs of the machine and the terminal; empty members use the process's.
struct StartupMergeEnv {
  // The hardware tier (default: settings::detect_device_tier()). Asked at most once.
  std::function<settings::DeviceTier()> detect_tier;
  // The macOS major version for the tier's engine rules (default: settings::macos_major_version()).
  std::optional<settings::MacosVersion> macos_version;
  // One line for standard error, without its newline (default: written to stderr).
  std::function<void(std::string_view)> write_stderr_line;
};

struct AssembledSettings {
  settings::RecordingSettings settings;
  settings::DeviceTier tier = settings::DeviceTier::Mid;  // the tier in effect
  bool from_store = false;  // the store held settings and the explicit options went over them
  bool saved = false;       // the settings were written back to the store
};

// The start-up merge for `data_dir`. `store_key_ready`: secret encryption was switched on earlier
// in the start-up (key at hand, marker written); with `--encrypt-secrets` typed it makes the save
// mark the store encrypted. Fails, leaving store.bin as it was, when the store cannot be read or
// parsed, or when the save fails.
std::expected<AssembledSettings, secrets::SecretsError> assemble_recording_settings(
    const std::filesystem::path& data_dir, const RecordArgs& args, const RecordExplicitFlags& flags,
    bool store_key_ready, const StartupMergeEnv& env = {});

}  // namespace vistrel::engine::cli
