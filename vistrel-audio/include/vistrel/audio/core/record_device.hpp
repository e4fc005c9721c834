#pragma once
// What sits around the recording loops: the recording task the manager starts per device, the
// device-map queries, the fallback event payload, the audio handler's rate-limited error log and
// the wall-clock helpers.
#include <atomic>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json_fwd.hpp>

#include "vistrel/audio/core/device.hpp"
#include "vistrel/audio/core/live_audio.hpp"
#include "vistrel/audio/core/segment_channel.hpp"
#include "vistrel/audio/core/stream.hpp"
#include "vistrel/audio/error.hpp"
#include "vistrel/audio/metrics.hpp"
#include "vistrel/runtime/broadcast.hpp"
#include "vistrel/runtime/clock.hpp"

namespace vistrel::audio {

class DeviceManager;

// Runs the recording loop as a task of its own (a fault inside it stays there) and awaits it.
// Always ends with an error: a loop is never expected to end on its own.
boost::asio::awaitable<std::expected<void, AudioError>> record_device(
    std::string device_name, runtime::Duration chunk_duration, std::shared_ptr<AudioStream> stream,
    std::shared_ptr<SegmentSender> segments, std::shared_ptr<std::atomic<bool>> is_running,
    std::shared_ptr<AudioMetrics> metrics, std::optional<LiveAudioTap> live);

// A new 1024-slot broadcast of sample buffers.
std::pair<runtime::broadcast::Sender<SampleBuffer>, runtime::broadcast::Receiver<SampleBuffer>>
sample_broadcast_channel();

// Device-map queries (each lookup holds the map's lock only for itself).
std::shared_ptr<AudioStream> device_stream_handle(const DeviceManager& devices, const AudioDevice& device);
std::shared_ptr<std::atomic<bool>> device_state_handle(const DeviceManager& devices, const AudioDevice& device);
// Running flag set, stream present and not disconnected.
bool device_is_recording(const DeviceManager& devices, const AudioDevice& device);
// Texts that do not parse are skipped; false for an empty set.
bool any_device_recording(const DeviceManager& devices, const std::set<std::string>& device_texts,
                          DeviceType device_type);
bool device_listed(std::span<const AudioDevice> devices, const AudioDevice& device);

// The system-default follower's watchdog: the last output attempt one hour back (or now when the
// clock cannot go back that far) and two attempt counters.
struct RecoveryTimer {
  runtime::Instant last_output_attempt;
  std::uint32_t input_attempts = 0;
  std::uint32_t output_attempts = 0;
};
// The watchdog and the current instant, on `clock` (the calling runtime's when null).
std::pair<RecoveryTimer, runtime::Instant> recovery_timer_new(const runtime::Clock* clock = nullptr);

enum class FallbackState : std::uint8_t { engaged, cleared };
struct FallbackEventPayload {
  std::string pinned_device;
  std::string fallback_device;
  FallbackState state = FallbackState::engaged;
};
FallbackEventPayload fallback_event_payload(std::string_view pinned_device, std::string_view fallback_device,
                                            FallbackState state);
// {"state": "engaged"|"cleared", "pinned_device": ..., "fallback_device": ...}
nlohmann::json fallback_event_json(const FallbackEventPayload& payload);
// "audio_device_fallback_engaged" / "audio_device_fallback_cleared".
std::string_view fallback_event_name(FallbackState state);

inline constexpr std::uint64_t kAudioErrorLogEverySecs = 300;
// Error level at most once every 300 s (process-wide), debug level in between.
void log_audio_error_rate_limited(std::string_view error, const runtime::Clock* clock = nullptr);

// Wall-clock time on `clock` (the calling runtime's when null, else the real one).
// Milliseconds; 0 for a clock before 1970.
std::uint64_t unix_time_millis(const runtime::Clock* clock = nullptr);
// Whole seconds; a clock before 1970 is the error "Time went backwards".
std::expected<std::uint64_t, AudioError> unix_time_secs(const runtime::Clock* clock = nullptr);

}  // namespace vistrel::audio
