#pragma once
// The device monitor: one task per running audio manager that, every 2 s, restarts devices after
// a wake or display change, cleans up recordings that ended, stops devices that went away, starts
// enabled devices that are not recording, follows the system defaults when asked to, restarts the
// central handlers (and rebuilds them when models land), and falls back to the default input when
// every pinned microphone is gone. It talks to the manager only through `MonitorHost`, so a cycle
// can be driven against a fake.
#include <chrono>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json_fwd.hpp>

#include "vistrel/audio/core/device.hpp"
#include "vistrel/runtime/clock.hpp"

namespace vistrel::audio {

inline constexpr std::chrono::seconds kMonitorCycle{2};
inline constexpr std::chrono::seconds kPinnedGrace{20};
inline constexpr std::chrono::seconds kRestartWindow{300};
inline constexpr std::chrono::seconds kCapabilityCheckInterval{30};

// The capability restart's outcome.
struct HandlerRestartReport {
  std::optional<std::string> audio_receiver_error;
  std::optional<std::string> transcription_receiver_error;
  bool audio_receiver_restarted = false;
  bool transcription_receiver_restarted = false;
  bool any_restarted() const { return audio_receiver_restarted || transcription_receiver_restarted; }
};

enum class CentralHandler : std::uint8_t { AudioReceiver, TranscriptionReceiver };
enum class DeadHandlerRestart : std::uint8_t { Alive, Restarted, Failed };

using DeviceSet = std::set<std::string>;
using OpResult = std::expected<void, std::string>;

// What the monitor reads and calls; the audio manager implements it.
class MonitorHost {
 public:
  virtual ~MonitorHost() = default;
  virtual boost::asio::awaitable<bool> is_running() = 0;
  virtual boost::asio::awaitable<DeviceSet> enabled_devices() = 0;
  virtual boost::asio::awaitable<DeviceSet> user_disabled_devices() = 0;
  virtual boost::asio::awaitable<bool> use_system_default_audio() = 0;
  virtual boost::asio::awaitable<bool> audio_disabled() = 0;
  // Removes one entry under the options' write lock.
  virtual boost::asio::awaitable<void> remove_enabled_entry(std::string entry) = 0;

  virtual boost::asio::awaitable<OpResult> start_device(AudioDevice device) = 0;
  virtual boost::asio::awaitable<OpResult> stop_device(AudioDevice device) = 0;
  virtual boost::asio::awaitable<OpResult> stop_and_remove_device(std::string name) = 0;
  virtual boost::asio::awaitable<OpResult> cleanup_stale_device(std::string name) = 0;

  // Devices with an entry in the recording tasks map, and those whose task has ended.
  virtual std::vector<AudioDevice> recording_devices() = 0;
  virtual std::vector<AudioDevice> finished_recordings() = 0;
  // The device manager's running flag.
  virtual bool running_flag(const AudioDevice& device) = 0;
  // A live recording task over a running device.
  virtual bool device_is_recording(const AudioDevice& device) = 0;

  virtual boost::asio::awaitable<std::expected<std::vector<AudioDevice>, std::string>> list_devices() = 0;
  virtual boost::asio::awaitable<std::expected<AudioDevice, std::string>> default_input() = 0;
  virtual boost::asio::awaitable<std::expected<AudioDevice, std::string>> default_output() = 0;
  virtual std::expected<AudioDevice, std::string> parse_device(std::string_view text) = 0;

  virtual boost::asio::awaitable<bool> handler_dead(CentralHandler which) = 0;
  // Under the slot's write lock: looks again, and starts a new handler when it is still dead.
  virtual boost::asio::awaitable<DeadHandlerRestart> restart_if_dead(CentralHandler which) = 0;
  virtual boost::asio::awaitable<HandlerRestartReport> restart_handlers_for_capability_refresh() = 0;
  // Rebuilds a disabled engine whose weights are present and installs speaker models that
  // landed; true when anything changed.
  virtual boost::asio::awaitable<bool> refresh_model_capabilities() = 0;
  virtual boost::asio::awaitable<void> backfill_speakers() = 0;

  virtual void publish(std::string_view event, const nlohmann::ordered_json& payload) = 0;
};

struct PinnedFallback {
  std::string fallback_device;
  std::string pinned_device;
  bool started_by_us = false;
};

// The monitor task's own state; a new monitor starts afresh.
struct MonitorState {
  bool first_cycle = true;
  bool legacy_migrated = false;
  DeviceSet pending_restarts;

  // System default following.
  std::optional<std::string> last_default_input;
  std::optional<std::string> last_default_output;
  std::uint32_t input_attempts = 0;
  std::optional<runtime::Instant> last_input_warning;
  std::uint32_t output_attempts = 0;
  bool output_failure_permanent = false;
  runtime::Instant last_output_attempt{};

  // Central handler supervision.
  std::vector<runtime::Instant> restart_times;
  bool restarts_suspended = false;
  bool capability_restart_pending = false;
  bool restarted_this_cycle = false;
  runtime::Duration capability_check_interval = kCapabilityCheckInterval;
  runtime::Instant last_capability_check{};

  // Pinned-input fallback.
  std::map<std::string, runtime::Instant> missing_since;
  std::optional<PinnedFallback> fallback;
  DeviceSet warned_defaults;
};

// The state at the task's start: the defaults as seen now, the first capability check due.
boost::asio::awaitable<MonitorState> initial_monitor_state(MonitorHost& host);
// One cycle (without the sleep that follows it).
boost::asio::awaitable<void> run_monitor_cycle(MonitorHost& host, MonitorState& state);
// The task body: the initial state, then cycles 2 s apart; runs until aborted.
boost::asio::awaitable<void> device_monitor_task(std::shared_ptr<MonitorHost> host);

// The output watchdog's retry delay: 0 before the first failure, then 2^n capped at 8 s, or at
// 120 s while no display audio device exists.
std::chrono::seconds output_retry_delay(std::uint32_t attempts, bool permanent);

// Entries that, trimmed, equal "default" in any case; entries that hold "Display" and "(output)".
std::vector<std::string> legacy_sentinel_entries(const DeviceSet& devices);
std::vector<std::string> legacy_output_entries(const DeviceSet& devices);
std::optional<std::string> find_legacy_default_entry(const DeviceSet& devices);
std::optional<std::string> find_display_output_entry(const DeviceSet& devices);

}  // namespace vistrel::audio
