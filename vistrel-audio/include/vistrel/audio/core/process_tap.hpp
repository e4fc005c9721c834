#pragma once
// The system-audio process tap's rules, kept pure: which OS versions have it, the exclusion
// file, and the supervisor's tick (when to rebuild the tap). The tap itself is a macOS facility;
// on Linux process_tap_available() is false and system audio goes through the system-audio host.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vistrel::audio::process_tap {

struct OsVersion {
  unsigned major = 0, minor = 0, patch = 0;
  bool operator==(const OsVersion&) const = default;
};
// "14.4.1\n" -> 14.4.1; pieces that are not numbers are skipped; fewer than two numbers: none.
std::optional<OsVersion> parse_os_version(std::string_view text);
// 15 or later, or 14.4 and later.
bool version_has_process_tap(const std::optional<OsVersion>& version);

// VISTREL_AUDIO_EXCLUSIONS_PATH, else "$HOME/.vistrel/audio-exclusions.json" (relative without HOME).
std::filesystem::path exclusions_path();
// The "bundle_id" strings of the objects in "excluded_apps", in file order; anything malformed
// gives none.
std::vector<std::string> parse_excluded_bundle_ids(std::string_view json_text);

struct Exclusions {
  std::vector<std::string> bundle_ids;
  std::vector<std::uint32_t> process_objects;  // ascending, no duplicates
  std::optional<std::chrono::system_clock::time_point> file_mtime;
};

inline constexpr std::chrono::seconds kSilenceLimit{45};
inline constexpr std::chrono::seconds kRebuildSpacing{60};
inline constexpr float kSilencePeak = 0.002f;

// What the supervisor knows between ticks.
struct SupervisorState {
  std::string output_uid;
  Exclusions exclusions;
  std::optional<std::chrono::steady_clock::time_point> silence_start;
  std::optional<std::chrono::steady_clock::time_point> last_rebuild;
};

// One tick's readings: callbacks and peak since the last tick, the default output (none when it
// could not be read) and the exclusions resolved now.
struct TickInput {
  std::chrono::steady_clock::time_point now;
  std::uint64_t callbacks = 0;
  float peak = 0;
  std::optional<std::string> output_uid;
  Exclusions exclusions;
};

struct TickDecision {
  bool rebuild = false;
  bool output_switch = false;
  bool silence = false;
  bool drift = false;
  std::string log_line;  // the line that announces the rebuild
};

// Applies one tick; on a rebuild the caller stops the tap, builds a new one and then calls
// rebuilt() with the outcome.
TickDecision supervisor_tick(SupervisorState& state, const TickInput& input);
void rebuilt(SupervisorState& state, const TickInput& input, bool ok);

}  // namespace vistrel::audio::process_tap
