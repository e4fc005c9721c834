#pragma once
// The server's periodic usage and health reports, sent as analytics events, and the hot frame
// cache steps of the router builder.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json_fwd.hpp>

#include "vistrel/audio/core/device.hpp"
#include "vistrel/engine/server/analytics.hpp"
#include "vistrel/runtime/clock.hpp"
#include "vistrel/runtime/task.hpp"

namespace vistrel::screen {
class VisionPipelineMetrics;
}
namespace vistrel::audio {
class AudioMetrics;
}
namespace vistrel::db {
class DatabaseManager;
}
namespace vistrel::engine {
class HotFrameCache;
}
namespace vistrel::engine::server {
struct ApiServer;
}

namespace vistrel::engine::middleware {

inline constexpr std::chrono::seconds kApiUsagePeriod{300};
inline constexpr std::chrono::seconds kVisionHealthPeriod{60};
inline constexpr std::chrono::seconds kAudioHealthPeriod{60};

// The recorded audio devices (the audio manager's device map keys).
using AudioDeviceKeySource = std::function<std::vector<audio::AudioDevice>()>;

// Every period (the first tick at once): takes the counter's value and resets it; a non-zero
// value is logged and sent as "api_usage_5min". Runs until cancelled.
boost::asio::awaitable<void> api_usage_reporter(std::shared_ptr<std::atomic<std::uint64_t>> counter,
                                                runtime::Duration period = kApiUsagePeriod);
// Every period: a snapshot with captured frames is sent as "vision_pipeline_health".
boost::asio::awaitable<void> vision_health_reporter(std::shared_ptr<screen::VisionPipelineMetrics> metrics,
                                                    runtime::Duration period = kVisionHealthPeriod);
nlohmann::json vision_health_properties(const screen::VisionPipelineMetrics& metrics);
// Every period: a snapshot with chunks sent or segments rejected is sent as
// "audio_pipeline_health" with the devices of `devices` (none when empty).
boost::asio::awaitable<void> audio_health_reporter(std::shared_ptr<audio::AudioMetrics> metrics,
                                                   AudioDeviceKeySource devices,
                                                   runtime::Duration period = kAudioHealthPeriod);
nlohmann::json audio_health_properties(const audio::AudioMetrics& metrics,
                                       const std::vector<audio::AudioDevice>& devices);

// Starts, in this order on the current runtime: the usage reporter; the vision reporter when the
// server has vision metrics; the audio reporter when it has audio metrics.
std::vector<runtime::JoinHandle<void>> start_reporters(const server::ApiServer& server,
                                                       std::shared_ptr<std::atomic<std::uint64_t>> counter,
                                                       AudioDeviceKeySource audio_devices = {});
// The builder's reporter step: start_reporters, detached.
std::function<void(const server::ApiServer&, std::shared_ptr<std::atomic<std::uint64_t>>)> reporters_hook(
    AudioDeviceKeySource audio_devices = {});
// The builder's cache steps: a new empty hot frame cache, and the detached warm-up from the
// database (the task holds the cache until it is done).
std::function<std::shared_ptr<HotFrameCache>()> new_hot_frame_cache_hook();
std::function<void(std::shared_ptr<HotFrameCache>, std::shared_ptr<db::DatabaseManager>)> warm_up_hook();

}  // namespace vistrel::engine::middleware
