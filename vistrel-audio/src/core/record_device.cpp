#include "vistrel/audio/core/record_device.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "vistrel/audio/core/device_list.hpp"
#include "vistrel/audio/core/run_record_and_transcribe.hpp"
#include "vistrel/audio/device/device_manager.hpp"
#include "vistrel/runtime/log.hpp"
#include "vistrel/runtime/task.hpp"

namespace vistrel::audio {

namespace {

constexpr std::string_view kTarget = "vistrel_audio::core";

const runtime::Clock& clock_or_current(const runtime::Clock* clock) {
  if (clock) return *clock;
  if (auto h = runtime::Handle::current()) return h->clock();
  return *runtime::real_clock();
}

// Aborts the loop task when the recording task ends, also by its own abort: a dropped handle
// would leave the loop running. Holds a copy: join() empties the handle it is called on.
struct AbortOnExit {
  runtime::JoinHandle<std::expected<void, AudioError>> handle;
  ~AbortOnExit() { handle.abort(); }
};

std::atomic<std::uint64_t> g_last_error_log{0};

}  // namespace

boost::asio::awaitable<std::expected<void, AudioError>> record_device(
    std::string device_name, runtime::Duration chunk_duration, std::shared_ptr<AudioStream> stream,
    std::shared_ptr<SegmentSender> segments, std::shared_ptr<std::atomic<bool>> is_running,
    std::shared_ptr<AudioMetrics> metrics, std::optional<LiveAudioTap> live) {
  auto loop = runtime::spawn(fmt::format("record {}", device_name),
                             run_record_and_transcribe(chunk_duration, std::move(stream), std::move(segments),
                                                       std::move(is_running), std::move(metrics), std::move(live)));
  AbortOnExit guard{loop};
  auto outcome = co_await loop.join();
  if (!outcome) {
    const std::string why = outcome.error().to_string();
    log::error(kTarget, "Record and transcribe error: {}", why);
    co_return std::unexpected(audio_error(AudioErrorKind::device, fmt::format("record_device failed: {}", why)));
  }
  if (!*outcome) {
    const std::string why = outcome->error().to_string();
    log::warn(kTarget, "recording for device {} exited with error: {}", device_name, why);
    co_return std::unexpected(
        audio_error(outcome->error().kind, fmt::format("record_device {} failed: {}", device_name, why)));
  }
  log::warn(kTarget, "recording handle for device {} exited unexpectedly with Ok", device_name);
  co_return std::unexpected(audio_error(
      AudioErrorKind::device, fmt::format("recording handle for device {} exited unexpectedly", device_name)));
}

std::pair<runtime::broadcast::Sender<SampleBuffer>, runtime::broadcast::Receiver<SampleBuffer>>
sample_broadcast_channel() {
  return runtime::broadcast::channel<SampleBuffer>(kStreamChannelCapacity);
}

std::shared_ptr<AudioStream> device_stream_handle(const DeviceManager& devices, const AudioDevice& device) {
  return devices.stream(device);
}

std::shared_ptr<std::atomic<bool>> device_state_handle(const DeviceManager& devices, const AudioDevice& device) {
  return devices.state_handle(device);
}

bool device_is_recording(const DeviceManager& devices, const AudioDevice& device) {
  auto state = devices.state_handle(device);
  if (!state || !state->load()) return false;
  auto stream = devices.stream(device);
  return stream && !stream->is_disconnected();
}

bool any_device_recording(const DeviceManager& devices, const std::set<std::string>& device_texts,
                          DeviceType device_type) {
  for (const auto& text : device_texts) {
    auto device = parse_audio_device(text);
    if (!device || device->device_type != device_type) continue;
    if (device_is_recording(devices, *device)) return true;
  }
  return false;
}

bool device_listed(std::span<const AudioDevice> devices, const AudioDevice& device) {
  return std::ranges::find(devices, device) != devices.end();
}

std::pair<RecoveryTimer, runtime::Instant> recovery_timer_new(const runtime::Clock* clock) {
  const auto now = clock_or_current(clock).now();
  RecoveryTimer t;
  t.last_output_attempt = now.time_since_epoch() >= std::chrono::hours(1) ? now - std::chrono::hours(1) : now;
  return {t, now};
}

FallbackEventPayload fallback_event_payload(std::string_view pinned_device, std::string_view fallback_device,
                                            FallbackState state) {
  return FallbackEventPayload{std::string(pinned_device), std::string(fallback_device), state};
}

nlohmann::json fallback_event_json(const FallbackEventPayload& payload) {
  return nlohmann::json{{"state", payload.state == FallbackState::engaged ? "engaged" : "cleared"},
                        {"pinned_device", payload.pinned_device},
                        {"fallback_device", payload.fallback_device}};
}

std::string_view fallback_event_name(FallbackState state) {
  return state == FallbackState::engaged ? "audio_device_fallback_engaged" : "audio_device_fallback_cleared";
}

void log_audio_error_rate_limited(std::string_view error, const runtime::Clock* clock) {
  const auto secs = unix_time_secs(clock);
  const std::uint64_t now = secs ? *secs : 0;
  const std::uint64_t last = g_last_error_log.load();
  const std::uint64_t since = now > last ? now - last : 0;
  if (since >= kAudioErrorLogEverySecs) {
    g_last_error_log.store(now);
    log::error(kTarget, "Error processing audio: {}", error);
  } else {
    log::debug(kTarget, "Error processing audio (rate-limited): {}", error);
  }
}

std::uint64_t unix_time_millis(const runtime::Clock* clock) {
  const auto since = clock_or_current(clock).system_now().time_since_epoch();
  if (since.count() < 0) return 0;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(since).count());
}

std::expected<std::uint64_t, AudioError> unix_time_secs(const runtime::Clock* clock) {
  const auto since = clock_or_current(clock).system_now().time_since_epoch();
  if (since.count() < 0) return std::unexpected(audio_error(AudioErrorKind::device, "Time went backwards"));
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(since).count());
}

}  // namespace vistrel::audio
