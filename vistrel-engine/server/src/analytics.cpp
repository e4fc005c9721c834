#include "vistrel/engine/server/analytics.hpp"

#include <atomic>
#include <mutex>

#include <nlohmann/json.hpp>

namespace vistrel::engine::analytics {

namespace {
std::atomic<bool> g_enabled{false};
std::mutex g_sink_mu;
EventSink g_sink;
}  // namespace

void set_enabled(bool on) { g_enabled.store(on, std::memory_order_relaxed); }
bool enabled() { return g_enabled.load(std::memory_order_relaxed); }
void set_sink(EventSink sink) {
  std::lock_guard lk(g_sink_mu);
  g_sink = std::move(sink);
}
void capture_event(std::string_view name, nlohmann::json properties) {
  if (!enabled()) return;
  EventSink sink;
  {
    std::lock_guard lk(g_sink_mu);
    sink = g_sink;
  }
  if (sink) sink(name, properties);
}

}  // namespace vistrel::engine::analytics
