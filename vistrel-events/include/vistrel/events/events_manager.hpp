#pragma once
// The in-process event bus: one broadcast channel of 16384 events carries every event name; a
// registry keeps, per subscribed name, one retained subscription and the instant the name was last
// used, and a clean-up pass every 60 s drops names idle for 600 s or more.
//
//   send_event("meeting_started", payload);                  // no receivers: nothing is serialised
//   auto sub = subscribe_to_event<MeetingStarted>("meeting_started");
//   while (auto ev = co_await sub.next()) { use(ev->data); }  // events whose data does not decode are skipped
//
// Subscribers match names exactly ("" means every event). A subscription starts at the channel's
// current end; a subscriber that falls more than 16384 events behind silently skips to the oldest
// event still held.
#include <atomic>
#include <chrono>
#include <cstddef>
#include <exception>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <typeindex>
#include <unordered_map>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "vistrel/events/error.hpp"
#include "vistrel/runtime/broadcast.hpp"
#include "vistrel/runtime/clock.hpp"
#include "vistrel/runtime/task.hpp"

namespace vistrel::events {

using Json = nlohmann::ordered_json;

inline constexpr std::size_t kEventChannelCapacity = 16384;
inline constexpr std::chrono::seconds kCleanupPeriod{60};
inline constexpr std::chrono::seconds kIdleLimit{600};

// One message on the bus: a name and its payload (JSON, or a subscriber's decoded type).
// Not an aggregate: GCC 12 destroys aggregate temporaries of a co_await expression twice.
template <class T>
struct BasicEvent {
  BasicEvent() = default;
  BasicEvent(std::string n, T d) : name(std::move(n)), data(std::move(d)) {}
  std::string name;
  T data;
};
using Event = BasicEvent<Json>;

// JSON form: {"name": ..., "data": ...}.
void to_json(Json& j, const Event& e);
void from_json(const Json& j, Event& e);

namespace detail {

using Message = std::shared_ptr<const Event>;

struct Registry {
  explicit Registry(std::shared_ptr<runtime::Clock> c) : clock(std::move(c)) {}
  struct Entry {
    std::type_index type;
    runtime::broadcast::Receiver<Message> retained;  // never read: keeps the name's stream alive
    runtime::Instant last_use;
  };
  std::mutex mutex;  // only ever held for map operations
  std::unordered_map<std::string, Entry> names;
  std::shared_ptr<runtime::Clock> clock;

  // Refreshes `name`'s last use unless the lock is busy (polls and drops never wait for it).
  void touch_if_free(const std::string& name);
  // Removes every name idle for kIdleLimit or more; returns how many.
  std::size_t cleanup_pass();
};

void log_sending(std::string_view name);

}  // namespace detail

// A subscriber's stream of events of one name (or of every name), with payloads decoded into T.
template <class T = Json>
class EventSubscription {
 public:
  EventSubscription(std::string name, runtime::broadcast::Receiver<detail::Message> rx,
                    std::shared_ptr<detail::Registry> registry)
      : name_(std::move(name)), rx_(std::move(rx)), registry_(std::move(registry)) {}
  EventSubscription(EventSubscription&&) noexcept = default;
  EventSubscription& operator=(EventSubscription&& o) noexcept {
    if (this != &o) {
      touch();
      name_ = std::move(o.name_);
      rx_ = std::move(o.rx_);
      registry_ = std::move(o.registry_);
    }
    return *this;
  }
  EventSubscription(const EventSubscription&) = delete;
  ~EventSubscription() { touch(); }

  const std::string& name() const { return name_; }

  // The next matching event whose data decodes into T; nullopt when the bus is gone.
  boost::asio::awaitable<std::optional<BasicEvent<T>>> next() {
    touch();
    for (;;) {
      auto r = co_await rx_.recv();
      if (!r) {
        if (r.error().kind == runtime::ErrorKind::lagged) continue;  // skip the gap silently
        co_return std::nullopt;
      }
      if (auto ev = match(**r)) co_return ev;
    }
  }

  // Without waiting: the next matching event already on the channel, or nullopt.
  std::optional<BasicEvent<T>> try_next() {
    touch();
    for (;;) {
      auto r = rx_.try_recv();
      if (!r) {
        if (r.error().kind == runtime::ErrorKind::lagged) continue;
        return std::nullopt;
      }
      if (auto ev = match(**r)) return ev;
    }
  }

  // A new subscription of the same name, starting at the channel's current end.
  EventSubscription clone() const { return EventSubscription(name_, rx_.resubscribe(), registry_); }

 private:
  void touch() {
    if (registry_) registry_->touch_if_free(name_);
  }
  // The event as this subscriber sees it: nullopt for other names and for data that does not
  // decode into T (dropped for this subscriber only).
  std::optional<BasicEvent<T>> match(const Event& ev) const {
    if (!name_.empty() && ev.name != name_) return std::nullopt;
    if constexpr (std::is_same_v<T, Json>) {
      return BasicEvent<Json>(ev.name, ev.data);
    } else {
      try {
        return BasicEvent<T>(ev.name, ev.data.template get<T>());
      } catch (const std::exception&) {
        return std::nullopt;
      }
    }
  }
  std::string name_;
  runtime::broadcast::Receiver<detail::Message> rx_;
  std::shared_ptr<detail::Registry> registry_;
};

class EventManager {
 public:
  // The process-wide bus, created on first use. Its clean-up task starts on the runtime of the
  // first use made from a runtime thread.
  static EventManager& instance();
  // A separate bus whose clean-up task runs on `rt` with its clock (tests, tools).
  explicit EventManager(const runtime::Handle& rt);
  ~EventManager();
  EventManager(const EventManager&) = delete;
  EventManager& operator=(const EventManager&) = delete;

  // Publishes `data` (anything nlohmann can serialise) under `name`. With no receivers nothing is
  // serialised and success is returned. Errors: serialize.
  template <class T>
  std::expected<void, EventError> send(std::string_view name, const T& data) {
    ensure_cleanup_task();
    if (tx_.receiver_count() == 0) return {};
    Json j;
    try {
      j = data;
    } catch (const std::exception& e) {
      return std::unexpected(EventError(EventErrorKind::serialize, std::string(name), e.what()));
    }
    detail::log_sending(name);
    // A receiver that went away since the count check is not an error.
    (void)tx_.send(std::make_shared<const Event>(std::string(name), std::move(j)));
    return {};
  }

  // A subscription of `name` ("" for every event) decoding payloads into T. Never fails.
  template <class T = Json>
  EventSubscription<T> subscribe(std::string name) {
    ensure_cleanup_task();
    const std::type_index type(typeid(T));
    {
      std::lock_guard lk(registry_->mutex);
      auto it = registry_->names.find(name);
      if (it != registry_->names.end()) {
        it->second.last_use = registry_->clock->now();
        if (it->second.type == type) return EventSubscription<T>(std::move(name), tx_.subscribe(), registry_);
      }
    }
    EventSubscription<T> sub(name, tx_.subscribe(), registry_);
    {
      std::lock_guard lk(registry_->mutex);
      registry_->names.insert_or_assign(std::move(name),
                                        detail::Registry::Entry{type, tx_.subscribe(), registry_->clock->now()});
    }
    return sub;
  }
  EventSubscription<Json> subscribe_all() { return subscribe<Json>(""); }

  // One clean-up pass now (the clean-up task runs one every 60 s); returns the names removed.
  std::size_t cleanup_pass() { return registry_->cleanup_pass(); }

  // Introspection for diagnostics and tests.
  bool is_registered(const std::string& name) const;
  std::optional<std::type_index> registered_type(const std::string& name) const;
  std::size_t registered_count() const;
  std::size_t receiver_count() const { return tx_.receiver_count(); }
  bool cleanup_running() const { return cleanup_started_.load(); }

 private:
  EventManager(std::optional<runtime::Handle> rt, std::shared_ptr<runtime::Clock> clock);
  void ensure_cleanup_task() {
    if (!cleanup_started_.load(std::memory_order_acquire)) start_cleanup_task();
  }
  void start_cleanup_task();

  std::shared_ptr<detail::Registry> registry_;
  runtime::broadcast::Sender<detail::Message> tx_;
  std::optional<runtime::Handle> rt_;
  std::mutex start_mutex_;
  std::atomic<bool> cleanup_started_{false};
  bool warned_no_runtime_ = false;
  runtime::JoinHandle<void> cleanup_;
};

template <class T>
std::expected<void, EventError> send_event(std::string_view name, const T& data) {
  return EventManager::instance().send(name, data);
}
template <class T = Json>
EventSubscription<T> subscribe_to_event(std::string name) {
  return EventManager::instance().subscribe<T>(std::move(name));
}
inline EventSubscription<Json> subscribe_to_all_events() { return subscribe_to_event<Json>(""); }

}  // namespace vistrel::events
