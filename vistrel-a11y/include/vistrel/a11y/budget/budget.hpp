#pragma once
// Per-application walk budget of one monitor's capture loop: tiers from the recent walks,
// the limits of the next walk and the minimum interval between walks.
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace vistrel::runtime {
class Clock;
}

namespace vistrel::a11y {

struct WalkDuration {
  std::uint64_t secs = 0;
  std::uint32_t nanos = 0;
  std::chrono::nanoseconds to_duration() const;
  static WalkDuration from(std::chrono::nanoseconds d);
};

struct AppWalkStats {
  std::vector<WalkDuration> recent_walks;  // oldest first, at most 8
  std::chrono::steady_clock::time_point last_walk{};
  std::uint32_t truncated_count = 0;
  std::uint8_t tier = 0;
};

struct WalkBudgetDecision {
  std::chrono::nanoseconds timeout{0};
  std::uint64_t max_nodes = 0;
  bool allowed = false;
  std::uint8_t tier = 0;
};

struct TierLimits {
  std::chrono::milliseconds timeout;
  std::uint64_t max_nodes;
  std::chrono::milliseconds min_interval;
};
inline constexpr TierLimits WALK_TIERS[4] = {
    {std::chrono::milliseconds(250), 5000, std::chrono::milliseconds(200)},
    {std::chrono::milliseconds(200), 2000, std::chrono::milliseconds(2000)},
    {std::chrono::milliseconds(150), 1000, std::chrono::milliseconds(5000)},
    {std::chrono::milliseconds(100), 500, std::chrono::milliseconds(60000)},
};

std::uint8_t compute_tier(const AppWalkStats& stats);

class WalkBudget {
 public:
  explicit WalkBudget(std::shared_ptr<runtime::Clock> clock);
  WalkBudgetDecision decide(std::string_view app_name);
  void record_walk(std::string_view app_name, std::chrono::nanoseconds duration, bool truncated);
  const AppWalkStats* stats(std::string_view app_name) const;
  std::size_t size() const { return apps_.size(); }

 private:
  AppWalkStats& entry(std::string_view app_name);
  struct Hash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  std::shared_ptr<runtime::Clock> clock_;
  std::unordered_map<std::string, AppWalkStats, Hash, std::equal_to<>> apps_;
};

}  // namespace vistrel::a11y
