#pragma once
// The server's periodic usage and health reports, sent as analytics events.
#include "vistrel/engine/server/analytics.hpp"
#include "vistrel/runtime/clock.hpp"

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string_view>

namespace vistrel::screen {
class VisionPipelineMetrics;
}
namespace vistrel::engine::server {
struct ApiServer;
}

namespace vistrel::engine::middleware {

inline constexpr std::chrono::seconds kApiUsagePeriod{300};
inline constexpr std::chrono::seconds kVisionHealthPeriod{60};

// Every period (the first tick at once): takes the counter's value and resets it; a non-zero
// value is logged and sent as "api_usage_5min". Runs until cancelled.
boost::asio::awaitable<void> api_usage_reporter(std::shared_ptr<std::atomic<std::uint64_t>> counter,
                                                runtime::Duration period = kApiUsagePeriod);
// Every period: a snapshot with captured frames is sent as "vision_pipeline_health".
boost::asio::awaitable<void> vision_health_reporter(std::shared_ptr<screen::VisionPipelineMetrics> metrics,
                                                    runtime::Duration period = kVisionHealthPeriod);
nlohmann::json vision_health_properties(const screen::VisionPipelineMetrics& metrics);

// The builder's reporter step: starts the usage reporter, detached, on the current runtime.
std::function<void(const server::ApiServer&, std::shared_ptr<std::atomic<std::uint64_t>>)> reporters_hook();

}  // namespace vistrel::engine::middleware
