#include "vistrel/events/events_manager.hpp"

#include <algorithm>

#include "vistrel/runtime/log.hpp"
#include "vistrel/runtime/time.hpp"

namespace vistrel::events {

namespace {
constexpr std::string_view kTarget = "vistrel_events::events_manager";

runtime::broadcast::Sender<detail::Message> make_channel() {
  auto [tx, rx] = runtime::broadcast::channel<detail::Message>(kEventChannelCapacity);
  return std::move(tx);  // the first receiver goes: an unsubscribed bus has no receivers
}

boost::asio::awaitable<void> event_manager_cleanup_task(std::shared_ptr<detail::Registry> registry) {
  runtime::Interval tick(kCleanupPeriod);  // first tick at once
  for (;;) {
    co_await tick.tick();
    registry->cleanup_pass();
  }
}
}  // namespace

std::string_view kind_name(EventErrorKind kind) {
  switch (kind) {
    case EventErrorKind::serialize:
      return "cannot serialise payload";
  }
  return "unknown";
}

std::string EventError::to_string() const {
  std::string out = fmt::format("event {}: {}", context, kind_name(kind));
  if (!message.empty()) out += ": " + message;
  return out;
}

void to_json(Json& j, const Event& e) {
  j = Json::object();
  j["name"] = e.name;
  j["data"] = e.data;
}

void from_json(const Json& j, Event& e) {
  j.at("name").get_to(e.name);
  e.data = j.contains("data") ? j.at("data") : Json();
}

namespace detail {

void Registry::touch_if_free(const std::string& name) {
  std::unique_lock lk(mutex, std::try_to_lock);
  if (!lk) return;
  auto it = names.find(name);
  if (it != names.end()) it->second.last_use = clock->now();
}

std::size_t Registry::cleanup_pass() {
  std::lock_guard lk(mutex);
  const auto now = clock->now();
  return std::erase_if(names, [&](const auto& kv) { return now - kv.second.last_use >= kIdleLimit; });
}

void log_sending(std::string_view name) { log::debug(kTarget, "sending event {}", name); }

}  // namespace detail

EventManager& EventManager::instance() {
  // Never destroyed: events may be published until the very end of the process.
  static EventManager* bus = [] {
    auto rt = runtime::Handle::current();
    auto clock = rt ? rt->shared_clock() : runtime::real_clock();
    return new EventManager(std::nullopt, std::move(clock));
  }();
  return *bus;
}

EventManager::EventManager(const runtime::Handle& rt) : EventManager(rt, rt.shared_clock()) {}

EventManager::EventManager(std::optional<runtime::Handle> rt, std::shared_ptr<runtime::Clock> clock)
    : registry_(std::make_shared<detail::Registry>(std::move(clock))), tx_(make_channel()), rt_(std::move(rt)) {
  start_cleanup_task();
}

EventManager::~EventManager() { cleanup_.abort(); }

void EventManager::start_cleanup_task() {
  std::lock_guard lk(start_mutex_);
  if (cleanup_started_.load()) return;
  auto rt = rt_ ? rt_ : runtime::Handle::current();
  if (!rt) {
    if (!warned_no_runtime_) {
      warned_no_runtime_ = true;
      log::debug(kTarget,
                 "event bus used outside the async runtime; clean-up starts with its first use on the runtime");
    }
    return;
  }
  cleanup_ = runtime::spawn(*rt, "event_manager_cleanup_task", event_manager_cleanup_task(registry_));
  cleanup_started_.store(true, std::memory_order_release);
}

bool EventManager::is_registered(const std::string& name) const {
  std::lock_guard lk(registry_->mutex);
  return registry_->names.contains(name);
}

std::optional<std::type_index> EventManager::registered_type(const std::string& name) const {
  std::lock_guard lk(registry_->mutex);
  auto it = registry_->names.find(name);
  if (it == registry_->names.end()) return std::nullopt;
  return it->second.type;
}

std::size_t EventManager::registered_count() const {
  std::lock_guard lk(registry_->mutex);
  return registry_->names.size();
}

}  // namespace vistrel::events
