#pragma once
// What the live meeting suites share: a recorder of bus events, stub engines for the slot,
// frames, and a migrated database on a virtual clock.
#include <algorithm>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "vistrel/audio/core/live_audio.hpp"
#include "vistrel/audio/meeting_streaming/events.hpp"
#include "vistrel/audio/meeting_streaming/session.hpp"
#include "vistrel/db/testing/meeting_fixture.hpp"
#include "vistrel/events/events_manager.hpp"
#include "vistrel/runtime/task.hpp"
#include "vistrel/testing/eventually.hpp"

namespace vistrel::audio::meeting_streaming::test {

using vistrel::testing::eventually;

// Every bus event published after construction, in order, as (name, data).
class BusRecorder {
 public:
  explicit BusRecorder(runtime::Runtime& rt) : state_(std::make_shared<State>()) {
    auto sub = events::subscribe_to_all_events();
    task_ = rt.spawn("bus_recorder", record(std::move(sub), state_));
  }
  ~BusRecorder() { task_.abort(); }

  std::vector<std::pair<std::string, Json>> all() const {
    std::lock_guard lk(state_->mu);
    return state_->events;
  }
  std::vector<Json> of(std::string_view name) const {
    std::vector<Json> out;
    for (auto& [n, d] : all())
      if (n == name) out.push_back(d);
    return out;
  }
  std::vector<std::string> names_among(std::initializer_list<std::string_view> wanted) const {
    std::vector<std::string> out;
    for (auto& [n, d] : all())
      if (std::ranges::find(wanted, n) != wanted.end()) out.push_back(n);
    return out;
  }
  bool wait_for(std::string_view name, std::size_t count = 1) const {
    return eventually([&] { return of(name).size() >= count; });
  }
  void clear() {
    std::lock_guard lk(state_->mu);
    state_->events.clear();
  }

 private:
  struct State {
    mutable std::mutex mu;
    std::vector<std::pair<std::string, Json>> events;
  };
  static boost::asio::awaitable<void> record(events::EventSubscription<events::Json> sub, std::shared_ptr<State> st) {
    for (;;) {
      auto ev = co_await sub.next();
      if (!ev) co_return;
      std::lock_guard lk(st->mu);
      st->events.emplace_back(ev->name, ev->data);
    }
  }
  std::shared_ptr<State> state_;
  runtime::JoinHandle<void> task_;
};

inline EngineSlot engine_slot_with(std::optional<TranscriptionEngine> engine) {
  auto slot = std::make_shared<runtime::RwLock<std::shared_ptr<TranscriptionEngine>>>();
  if (engine) {
    auto guard = slot->try_write();
    if (guard) **guard = std::make_shared<TranscriptionEngine>(std::move(*engine));
  }
  return slot;
}

inline LiveAudioChunk frame(std::string device, DeviceType type, std::vector<float> samples,
                            std::uint64_t ts_ms = 1'700'000'000'000, std::uint32_t rate = 16000,
                            std::uint16_t channels = 1) {
  LiveAudioChunk c(std::move(device), std::make_shared<const std::vector<float>>(std::move(samples)), ts_ms, rate,
                   type);
  c.channels = channels;
  return c;
}

// A constant level: its root mean square is |level|.
inline std::vector<float> level(float value, std::size_t n = 160) { return std::vector<float>(n, value); }

}  // namespace vistrel::audio::meeting_streaming::test
