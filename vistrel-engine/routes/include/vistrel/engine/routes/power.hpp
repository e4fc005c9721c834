#pragma once
// What the power routes need of the power manager: the last sampled state, the published
// profile, the user's preference and the profile channel. The power manager implements it.
#include <memory>

#include <boost/asio/awaitable.hpp>

#include "vistrel/engine/api/enums.hpp"
#include "vistrel/engine/api/records.hpp"

namespace vistrel::engine {

namespace power {
class PowerManager;
}

class PowerControl {
 public:
  virtual ~PowerControl() = default;
  // A copy of the last sampled state (taken under the state's read lock).
  virtual boost::asio::awaitable<api::PowerState> state() = 0;
  // The tier of the profile currently on the profile channel.
  virtual api::PowerProfileTier profile() = 0;
  virtual boost::asio::awaitable<api::PowerMode> mode() = 0;
  virtual boost::asio::awaitable<void> set_mode(api::PowerMode mode) = 0;
  // Replaces the channel's profile and wakes its readers; a channel without readers is ignored.
  virtual void publish(api::PowerProfileTier profile) = 0;
};

// The profile tier a state and a preference give (the power manager's rule in wire types).
api::PowerProfileTier power_profile_for(const api::PowerState& state, api::PowerMode mode);

// The routes' view of the running power manager.
std::shared_ptr<PowerControl> power_control_for(std::shared_ptr<power::PowerManager> manager);

}  // namespace vistrel::engine
