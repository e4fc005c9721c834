#include "vistrel/a11y/budget/budget.hpp"

#include <algorithm>

#include "vistrel/runtime/clock.hpp"

namespace vistrel::a11y {

using namespace std::chrono_literals;

std::chrono::nanoseconds WalkDuration::to_duration() const {
  return std::chrono::seconds(secs) + std::chrono::nanoseconds(nanos);
}

WalkDuration WalkDuration::from(std::chrono::nanoseconds d) {
  if (d < 0ns) d = 0ns;
  auto s = std::chrono::duration_cast<std::chrono::seconds>(d);
  return {static_cast<std::uint64_t>(s.count()), static_cast<std::uint32_t>((d - s).count())};
}

std::uint8_t compute_tier(const AppWalkStats& stats) {
  if (stats.truncated_count >= 3) return 3;
  if (stats.recent_walks.empty()) return 0;
  std::chrono::nanoseconds sum{0};
  for (const auto& w : stats.recent_walks) sum += w.to_duration();
  const auto mean = sum / static_cast<std::int64_t>(stats.recent_walks.size());
  if (mean >= 250ms) return 3;
  if (mean >= 150ms) return 2;
  if (mean >= 50ms) return 1;
  return 0;
}

WalkBudget::WalkBudget(std::shared_ptr<runtime::Clock> clock) : clock_(std::move(clock)) {}

AppWalkStats& WalkBudget::entry(std::string_view app_name) {
  auto it = apps_.find(app_name);
  if (it != apps_.end()) return it->second;
  AppWalkStats s;
  s.recent_walks.reserve(8);
  // Signed time points: on a clock that starts at 0 this lies before the epoch, which is fine.
  s.last_walk = clock_->now() - 600s;
  return apps_.emplace(std::string(app_name), std::move(s)).first->second;
}

const AppWalkStats* WalkBudget::stats(std::string_view app_name) const {
  auto it = apps_.find(app_name);
  return it == apps_.end() ? nullptr : &it->second;
}

void WalkBudget::record_walk(std::string_view app_name, std::chrono::nanoseconds duration, bool truncated) {
  auto& s = entry(app_name);
  if (s.recent_walks.size() >= 8) {
    s.recent_walks.erase(s.recent_walks.begin());
    if (s.truncated_count > 0) --s.truncated_count;
  }
  s.recent_walks.push_back(WalkDuration::from(duration));
  if (truncated) ++s.truncated_count;
  s.last_walk = clock_->now();
  s.tier = compute_tier(s);
}

WalkBudgetDecision WalkBudget::decide(std::string_view app_name) {
  auto& s = entry(app_name);
  auto elapsed_since = [&] { return std::max(clock_->now() - s.last_walk, runtime::Duration::zero()); };
  if (elapsed_since() > 30s && s.tier != 0 && s.recent_walks.size() >= 3) {
    const auto drop = s.recent_walks.size() / 2;
    s.recent_walks.erase(s.recent_walks.begin(), s.recent_walks.begin() + static_cast<std::ptrdiff_t>(drop));
    s.truncated_count = s.truncated_count >= 2 ? s.truncated_count - 2 : 0;
    s.tier = compute_tier(s);
  }
  const auto& t = WALK_TIERS[std::min<std::uint8_t>(s.tier, 3)];
  WalkBudgetDecision d;
  d.timeout = t.timeout;
  d.max_nodes = t.max_nodes;
  d.allowed = elapsed_since() >= t.min_interval;
  d.tier = s.tier;
  return d;
}

}  // namespace vistrel::a11y
