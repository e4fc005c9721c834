#pragma once
// The usage-event sender behind the analytics switch (`vistrel/engine/server/analytics.hpp`).
// Events go to an outside ingest only when telemetry is on and an ingest is configured: the
// build's settings VISTREL_ANALYTICS_BASE_URL and VISTREL_ANALYTICS_PROJECT_KEY (empty by
// default), which variables of the same names override. Sends are fire-and-forget: nothing is
// queued, retried or kept.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "vistrel/core/env_reader.hpp"
#include "vistrel/engine/server/analytics.hpp"

namespace vistrel::core {
class HttpClient;
}
namespace vistrel::settings::platform {
class OsVersionProbe;
}

namespace vistrel::engine::analytics {

inline constexpr std::string_view kAnalyticsLib = "vistrel-engine";

struct IngestConfig {
  std::string base_url;  // no trailing slash; events go to "<base>/capture/"
  std::string project_key;
};

// The configured ingest, if any. `refused_url` is set when a URL is configured but is neither
// https nor http to a loopback host (the key would travel in the clear).
struct IngestChoice {
  std::optional<IngestConfig> config;
  std::optional<std::string> refused_url;
};
IngestChoice resolve_ingest(const core::EnvReader& env);
// https to any host, or http to localhost, 127.0.0.0/8 or ::1.
bool ingest_url_allowed(std::string_view url);

// make_distinct_id and analytics_distinct_id live beside the switch (server/analytics.hpp).

// What the sender adds to an object-valued properties value: distinct_id, $lib, release, then
// the telemetry context. Other values are left as they are.
void add_common_properties(nlohmann::json& properties, std::string_view distinct_id, std::string_view release,
                           const core::EnvReader& env);
// The request body {"api_key","event","properties"}.
std::string event_payload(std::string_view project_key, std::string_view event, const nlohmann::json& properties);

struct AnalyticsOptions {
  core::EnvReader env = core::process_env_reader();
  std::string release;                       // the engine's version text
  std::shared_ptr<core::HttpClient> client;  // null: the shared libcurl client
  std::chrono::milliseconds send_timeout{5000};
  // Sends run on the blocking pool, which the database shares: past this many at once further
  // events are dropped and counted.
  std::size_t max_in_flight = 4;
};

struct AnalyticsStats {
  std::uint64_t tasks_started = 0;
  std::uint64_t sent = 0;  // any HTTP status
  std::uint64_t failed = 0;
  std::uint64_t dropped = 0;
  std::uint64_t in_flight = 0;
};

// Sets the switch (on only with telemetry and an accepted ingest) and installs the sender, whose
// tasks run on the calling thread's runtime; always makes the distinct id. Returns the switch.
bool init_analytics(bool telemetry_enabled, AnalyticsOptions options = {});
// Switch off, sender removed (shutdown, tests). Sends under way finish on their own.
void shutdown_analytics();
AnalyticsStats analytics_stats();

// With analytics on: warns about, and reports, a macOS below 14 as the probe gives it; on Linux
// the probe has no version and only a debug line is written.
void report_macos_version(const settings::platform::OsVersionProbe& probe);

}  // namespace vistrel::engine::analytics
