#include "vistrel/engine/analytics/analytics.hpp"

#include <atomic>
#include <mutex>
#include <utility>

#include <curl/curl.h>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "vistrel/core/http_client.hpp"
#include "vistrel/core/json_writer.hpp"
#include "vistrel/core/window_pattern.hpp"
#include "vistrel/engine/analytics/telemetry_context.hpp"
#include "vistrel/engine/server/analytics.hpp"
#include "vistrel/runtime/log.hpp"
#include "vistrel/runtime/task.hpp"
#include "vistrel/settings/device_tier.hpp"
#include "vistrel/settings/platform/os_version_probe.hpp"

#ifndef VISTREL_ANALYTICS_BASE_URL
#define VISTREL_ANALYTICS_BASE_URL ""
#endif
#ifndef VISTREL_ANALYTICS_PROJECT_KEY
#define VISTREL_ANALYTICS_PROJECT_KEY ""
#endif

namespace vistrel::engine::analytics {

namespace {

constexpr std::string_view kTarget = "vistrel_engine::analytics";

struct CurlUrl {
  CURLU* h = curl_url();
  ~CurlUrl() { curl_url_cleanup(h); }
  std::optional<std::string> part(CURLUPart p) const {
    char* out = nullptr;
    if (curl_url_get(h, p, &out, 0) != CURLUE_OK || !out) return std::nullopt;
    std::string s(out);
    curl_free(out);
    return s;
  }
};

bool is_loopback_host(std::string host) {
  for (char& c : host)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  if (host == "localhost" || host == "[::1]" || host == "::1") return true;
  // 127.0.0.0/8 in dotted form only (curl normalises other IPv4 spellings).
  if (!host.starts_with("127.")) return false;
  int dots = 0;
  for (char c : host) {
    if (c == '.')
      ++dots;
    else if (c < '0' || c > '9')
      return false;
  }
  return dots == 3;
}

struct Sender {
  runtime::Handle rt;
  IngestConfig ingest;
  core::EnvReader env;
  std::string release;
  std::shared_ptr<core::HttpClient> client;
  std::chrono::milliseconds timeout;
  std::size_t max_in_flight;
};

struct Counters {
  std::atomic<std::uint64_t> tasks_started{0}, sent{0}, failed{0}, dropped{0}, in_flight{0};
  std::atomic<std::uint64_t> dropped_unlogged{0};
};
Counters g_counters;

// Frees the slot however the send ends (cancellation at shutdown included).
struct SlotRelease {
  ~SlotRelease() {
    g_counters.in_flight.fetch_sub(1);
    if (const auto n = g_counters.dropped_unlogged.exchange(0); n > 0)
      log::debug(kTarget, "analytics: {} events dropped while the ingest was slow", n);
  }
};

boost::asio::awaitable<void> send_event_body(const Sender& s_ref, const std::string& name, nlohmann::json& properties) {
  const Sender* s = &s_ref;
  if (!enabled()) co_return;
  if (properties.is_object()) add_common_properties(properties, analytics_distinct_id(), s->release, s->env);
  if (log::enabled(log::Level::trace, kTarget))
    log::trace(kTarget, "Capturing event: {} {}", name, core::to_json_text(properties));
  core::HttpRequest request;
  request.method = "POST";
  request.url = s->ingest.base_url + "/capture/";
  request.headers = {{"Content-Type", "application/json"}};
  request.body = event_payload(s->ingest.project_key, name, properties);
  request.timeout = s->timeout;
  request.connect_timeout = s->timeout;
  if (!enabled()) co_return;
  auto job = [&s, &request] { return s->client->send(request); };
  auto sent = co_await runtime::spawn_blocking(std::move(job));
  if (sent) {
    g_counters.sent.fetch_add(1);
  } else {
    g_counters.failed.fetch_add(1);
    log::debug(kTarget, "failed to send analytics event: {}", sent.error().to_string());
  }
}

// What the caller allocates is this small frame; the send's own frame is made on the worker.
boost::asio::awaitable<void> send_event(std::shared_ptr<const Sender> s, std::string name, nlohmann::json properties) {
  SlotRelease release_slot;
  co_await send_event_body(*s, name, properties);
}

}  // namespace

bool ingest_url_allowed(std::string_view url) {
  CurlUrl u;
  const std::string text(url);
  if (!u.h || curl_url_set(u.h, CURLUPART_URL, text.c_str(), 0) != CURLUE_OK) return false;
  const auto scheme = u.part(CURLUPART_SCHEME);
  const auto host = u.part(CURLUPART_HOST);
  if (!scheme || !host) return false;
  if (*scheme == "https") return true;
  return *scheme == "http" && is_loopback_host(*host);
}

IngestChoice resolve_ingest(const core::EnvReader& env) {
  IngestChoice choice;
  std::string base = core::env_first_nonempty(env, {"VISTREL_ANALYTICS_BASE_URL"}).value_or(VISTREL_ANALYTICS_BASE_URL);
  std::string key =
      core::env_first_nonempty(env, {"VISTREL_ANALYTICS_PROJECT_KEY"}).value_or(VISTREL_ANALYTICS_PROJECT_KEY);
  while (!base.empty() && base.back() == '/') base.pop_back();
  if (base.empty() || key.empty()) return choice;
  if (!ingest_url_allowed(base)) {
    choice.refused_url = std::move(base);
    return choice;
  }
  choice.config = IngestConfig{std::move(base), std::move(key)};
  return choice;
}

void add_common_properties(nlohmann::json& properties, std::string_view distinct_id, std::string_view release,
                           const core::EnvReader& env) {
  if (!properties.is_object()) return;
  properties["distinct_id"] = distinct_id;
  properties["$lib"] = kAnalyticsLib;
  properties["release"] = release;
  TelemetryContext::from_env(env).apply_to_properties(properties, env);
}

std::string event_payload(std::string_view project_key, std::string_view event, const nlohmann::json& properties) {
  std::string out;
  core::JsonWriter w(out);
  w.begin_object();
  w.key("api_key").string(project_key);
  w.key("event").string(event);
  w.key("properties").json(properties);
  w.end_object();
  return out;
}

bool init_analytics(bool telemetry_enabled, AnalyticsOptions options) {
  bool on = false;
  set_sink({});
  if (telemetry_enabled) {
    const IngestChoice ingest = resolve_ingest(options.env);
    if (ingest.refused_url) {
      log::warn(kTarget, "analytics: refusing non-https ingest {}", *ingest.refused_url);
    } else if (!ingest.config) {
      log::info(kTarget, "analytics: no ingest configured \u2014 usage events are not sent");
    } else if (auto rt = runtime::Handle::current()) {
      auto sender = std::make_shared<Sender>();
      sender->rt = *rt;
      sender->ingest = *ingest.config;
      sender->env = std::move(options.env);
      sender->release = std::move(options.release);
      sender->client = core::client_or_default(std::move(options.client));
      sender->timeout = options.send_timeout;
      sender->max_in_flight = std::max<std::size_t>(options.max_in_flight, 1);
      std::shared_ptr<const Sender> shared = std::move(sender);
      set_sink([shared](std::string_view name, nlohmann::json&& properties) {
        if (g_counters.in_flight.fetch_add(1) >= shared->max_in_flight) {
          g_counters.in_flight.fetch_sub(1);
          g_counters.dropped.fetch_add(1);
          g_counters.dropped_unlogged.fetch_add(1);
          return;
        }
        g_counters.tasks_started.fetch_add(1);
        (void)runtime::spawn(shared->rt, "analytics_send",
                             send_event(shared, std::string(name), std::move(properties)));
      });
      on = true;
    } else {
      log::warn(kTarget, "analytics: not started on the async runtime; usage events are not sent");
    }
  }
  set_enabled(on);
  (void)analytics_distinct_id();
  log::debug(kTarget, "Analytics initialized, telemetry_enabled: {}", on);
  return on;
}

void shutdown_analytics() {
  set_enabled(false);
  set_sink({});
}

AnalyticsStats analytics_stats() {
  AnalyticsStats s;
  s.tasks_started = g_counters.tasks_started.load();
  s.sent = g_counters.sent.load();
  s.failed = g_counters.failed.load();
  s.dropped = g_counters.dropped.load();
  s.in_flight = g_counters.in_flight.load();
  return s;
}

void report_macos_version(const settings::platform::OsVersionProbe& probe) {
  if (!enabled()) return;
  const std::string version(core::trim_unicode_whitespace(probe.sw_vers_output().value_or("")));
  const auto parsed = settings::parse_macos_major_version(version);
  if (!parsed.parsed) {
    log::debug(kTarget, "Could not parse macOS version: {}", version);
    return;
  }
  const std::uint32_t major = parsed.major;
  if (major >= 14) {
    log::debug(kTarget, "macOS version {} is supported", version);
    return;
  }
  std::string_view event;
  bool supported = false;
  if (major >= 12) {
    log::warn(kTarget, "macOS {} detected. For best screen capture performance, macOS 14+ (Sonoma) is recommended.",
              version);
    event = "macos_version_below_14";
    supported = true;
  } else {
    log::warn(kTarget,
              "macOS {} detected. Screen recording requires macOS 12.3+ (Monterey). Please upgrade your macOS for "
              "screen capture to work.",
              version);
    event = "macos_version_below_12";
  }
  capture_event(event, nlohmann::json{{"os_version", version},
                                      {"major_version", major},
                                      {"below_12", major < 12},
                                      {"below_14", major < 14},
                                      {"screen_capture_supported", supported}});
  log::debug(kTarget, "Sent {} event for macOS {}", event, version);
}

}  // namespace vistrel::engine::analytics
