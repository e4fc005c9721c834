#include "vistrel/engine/server/analytics.hpp"

#include <memory>
#include <mutex>

#include <nlohmann/json.hpp>

#include "vistrel/events/flags.hpp"

namespace vistrel::engine::analytics {

namespace {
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

}  // namespace vistrel::engine::analytics
