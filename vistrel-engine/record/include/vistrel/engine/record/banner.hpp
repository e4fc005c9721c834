#pragma once
// The start-up banner: the product word, the settings table, the three list sections and the
// notices, as printed to standard output.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace vistrel::engine::record {

struct BannerInfo {
  std::uint64_t audio_chunk_duration = 30;
  std::uint16_t port = 3030;
  bool audio_disabled = false;
  bool vision_disabled = false;
  bool pause_on_drm_content = false;
  std::string engine_name;
  std::string data_dir;
  bool debug = false;
  bool telemetry = true;
  bool use_pii_removal = false;
  bool use_all_monitors = false;
  std::vector<std::string> ignored_windows;
  std::vector<std::string> included_windows;
  bool cloud_sync = false;
  std::uint64_t sync_interval_secs = 300;
  std::optional<std::uint32_t> auto_destruct_pid;
  bool deepgram_key = false;
  bool api_auth = false;
  bool encrypt_secrets = false;
  std::uint32_t retention_days = 14;
  bool retention_full_delete = false;
  std::vector<std::string> language_names;  // lower-case English names
  std::vector<std::uint32_t> monitor_ids;
  std::vector<std::string> audio_devices;
  std::string release_notes_url;
};

// `colour` off: no escape codes at all.
std::string startup_banner(const BannerInfo& info, bool colour);

// Colour follows the terminal conventions: NO_COLOR set, TERM=dumb or a non-terminal output turn it off.
bool stdout_wants_colour();

}  // namespace vistrel::engine::record
