#include "vistrel/engine/server/analytics.hpp"

#include <memory>
#include <mutex>

#include <nlohmann/json.hpp>

#include "vistrel/core/uuid.hpp"
#include "vistrel/events/flags.hpp"
#include "vistrel/runtime/log.hpp"

namespace vistrel::engine::analytics {

namespace {
constexpr std::string_view kTarget = "vistrel_engine::analytics";
std::mutex g_sink_mu;
// Shared so an event in hand keeps its sink while another thread replaces it.
std::shared_ptr<const EventSink> g_sink;
}  // namespace

void set_enabled(bool on) { events::ANALYTICS_ENABLED.store(on); }
bool enabled() { return events::ANALYTICS_ENABLED.load(); }
void set_sink(EventSink sink) {
  auto next = sink ? std::make_shared<const EventSink>(std::move(sink)) : nullptr;
  std::lock_guard lk(g_sink_mu);
  g_sink = std::move(next);
}
void capture_event(std::string_view name, nlohmann::json properties) {
  if (!enabled()) return;
  std::shared_ptr<const EventSink> sink;
  {
    std::lock_guard lk(g_sink_mu);
    sink = g_sink;
  }
  if (sink) (*sink)(name, std::move(properties));
}

std::string make_distinct_id(const core::EnvReader& env) {
  if (auto id = core::env_first_nonempty(env, {"VISTREL_ANALYTICS_ID", "VISTREL_SUPPORT_ID", "VISTREL_TELEMETRY_ID"}))
    return std::move(*id);
  return core::random_uuid_v4();
}

const std::string& analytics_distinct_id() {
  static const std::string id = [] {
    std::string made = make_distinct_id(core::process_env_reader());
    log::debug(kTarget, "Analytics initialized with distinct_id: {}", made);
    return made;
  }();
  return id;
}

}  // namespace vistrel::engine::analytics
