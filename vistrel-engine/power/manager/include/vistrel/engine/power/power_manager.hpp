#pragma once
// The power manager: every 10 s it samples the power state, turns it and the user's mode into a
// tier and publishes the tier's profile on a watch (capture loops, vision manager), the state on
// the shared cell (snapshot compaction) and the tier's speech ratio through `speech_ratio` (the
// audio pipeline). Tier changes are logged and sent on the bus as "power_profile_changed".
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "vistrel/engine/capture/event_driven_capture.hpp"
#include "vistrel/engine/power/power_source.hpp"
#include "vistrel/engine/power/power_state_cell.hpp"
#include "vistrel/runtime/task.hpp"
#include "vistrel/runtime/watch.hpp"

namespace vistrel::engine::power {

enum class PowerMode { Auto, Performance, BatterySaver };
std::string_view power_mode_name(PowerMode m);  // "auto", "performance", "battery_saver"

// The tier a state and a mode give (thermal first, then AC, then the battery thresholds; low
// power lifts Performance and Balanced to Saver).
PowerTier power_tier_for(const PowerState& state, PowerMode mode);
inline PowerProfile power_profile_for(const PowerState& state, PowerMode mode) {
  return PowerProfile::for_tier(power_tier_for(state, mode));
}
// A short text for logs and events; describes the state only, never the mode.
std::string_view power_reason(const PowerState& state);

struct PowerManagerOptions {
  std::shared_ptr<PowerSource> source;
  // Receives the tier's min_speech_ratio every cycle (record: the audio layer's process-wide value).
  std::function<void(float)> speech_ratio;
};

class PowerManager {
 public:
  static constexpr std::chrono::seconds kPollInterval{10};

  explicit PowerManager(PowerManagerOptions options);

  PowerState current_state() const { return cell_->current(); }
  PowerProfile current_profile() const { return tx_.borrow(); }
  PowerMode current_mode() const;
  // Stores the mode only: the caller (POST /power) recomputes and publishes.
  void set_mode(PowerMode mode);
  // Replaces the watch's profile and wakes its readers.
  void publish(const PowerProfile& profile) { tx_.send(profile); }
  runtime::watch::Receiver<PowerProfile> subscribe() const { return tx_.subscribe(); }
  std::uint64_t version() const { return tx_.version(); }
  // The sampled state as snapshot compaction reads it.
  std::shared_ptr<PowerStateCell> cell() const { return cell_; }

  // The loop: a first sample at once, then one every kPollInterval after the previous cycle ended.
  boost::asio::awaitable<void> run();

 private:
  using Channel = std::pair<runtime::watch::Sender<PowerProfile>, runtime::watch::Receiver<PowerProfile>>;
  PowerManager(PowerManagerOptions options, Channel channel);
  boost::asio::awaitable<PowerState> sample();

  PowerManagerOptions options_;
  std::shared_ptr<PowerStateCell> cell_;
  runtime::watch::Sender<PowerProfile> tx_;
  runtime::watch::Receiver<PowerProfile> kept_;
  mutable std::mutex mode_mu_;
  PowerMode mode_ = PowerMode::Auto;
};

struct StartedPowerManager {
  std::shared_ptr<PowerManager> manager;
  runtime::JoinHandle<void> loop;  // aborted at shutdown
};

// Every start is in Auto mode; the loop runs on the current runtime.
StartedPowerManager start_power_manager(PowerManagerOptions options);

}  // namespace vistrel::engine::power
