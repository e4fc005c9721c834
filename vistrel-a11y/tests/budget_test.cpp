// The walk budget on a virtual clock that starts at 0.
#include "vistrel/a11y/budget/budget.hpp"

#include <gtest/gtest.h>

#include "vistrel/runtime/virtual_clock.hpp"

namespace vistrel::a11y {
namespace {

using namespace std::chrono_literals;

struct Budget : ::testing::Test {
  std::shared_ptr<runtime::VirtualClock> clock = std::make_shared<runtime::VirtualClock>(runtime::Instant{});
  WalkBudget budget{clock};
};

TEST_F(Budget, FirstDecisionIsTierZeroAndAllowed) {
  auto d = budget.decide("Safari");
  EXPECT_EQ(d.tier, 0);
  EXPECT_EQ(d.timeout, 250ms);
  EXPECT_EQ(d.max_nodes, 5000u);
  EXPECT_TRUE(d.allowed);
  EXPECT_EQ(budget.size(), 1u);
}

TEST_F(Budget, MinimumIntervalOfTierZero) {
  budget.record_walk("A", 10ms, false);
  clock->advance(100ms);
  EXPECT_FALSE(budget.decide("A").allowed);
  clock->advance(100ms);
  EXPECT_TRUE(budget.decide("A").allowed);
}

TEST_F(Budget, TierTableFromMeans) {
  struct Case {
    std::vector<std::chrono::milliseconds> walks;
    int tier;
  };
  for (const Case& c : {Case{{49ms}, 0}, Case{{50ms}, 1}, Case{{60ms, 40ms, 80ms}, 1}, Case{{150ms}, 2},
                        Case{{249ms}, 2}, Case{{250ms}, 3}}) {
    WalkBudget b(clock);
    for (auto w : c.walks) b.record_walk("X", w, false);
    EXPECT_EQ(b.stats("X")->tier, c.tier) << c.walks.front().count();
    EXPECT_EQ(b.decide("X").max_nodes, WALK_TIERS[c.tier].max_nodes);
  }
}

TEST_F(Budget, NinthWalkEvictsTheFirstAndLowersTheCount) {
  for (int i = 0; i < 8; ++i) budget.record_walk("A", 1ms, i == 7);
  EXPECT_EQ(budget.stats("A")->truncated_count, 1u);
  budget.record_walk("A", 1ms, false);  // the evicted first walk was not truncated
  EXPECT_EQ(budget.stats("A")->truncated_count, 0u);
  EXPECT_EQ(budget.stats("A")->recent_walks.size(), 8u);
  budget.record_walk("A", 1ms, false);
  EXPECT_EQ(budget.stats("A")->truncated_count, 0u);
}

TEST_F(Budget, ThreeTruncatedWalksMeanTierThreeUntilAgeing) {
  for (int i = 0; i < 3; ++i) budget.record_walk("A", 1ms, true);
  EXPECT_EQ(budget.stats("A")->tier, 3);
  budget.record_walk("A", 1ms, false);
  EXPECT_EQ(budget.stats("A")->tier, 3);
  auto d = budget.decide("A");
  EXPECT_FALSE(d.allowed);
  EXPECT_EQ(d.timeout, 100ms);
  clock->advance(30s);  // exactly 30 s: no ageing
  EXPECT_EQ(budget.decide("A").tier, 3);
  clock->advance(1ms);
  d = budget.decide("A");  // 4 walks -> newest 2, count 3 -> 1
  EXPECT_EQ(budget.stats("A")->recent_walks.size(), 2u);
  EXPECT_EQ(budget.stats("A")->truncated_count, 1u);
  EXPECT_EQ(d.tier, 0);
}

TEST_F(Budget, AgeingHalvesUntilFewerThanThree) {
  for (int i = 0; i < 8; ++i) budget.record_walk("A", 200ms, false);
  clock->advance(31s);
  budget.decide("A");
  EXPECT_EQ(budget.stats("A")->recent_walks.size(), 4u);
  budget.decide("A");
  EXPECT_EQ(budget.stats("A")->recent_walks.size(), 2u);
  budget.decide("A");
  EXPECT_EQ(budget.stats("A")->recent_walks.size(), 2u);  // two remain: no more ageing
  EXPECT_EQ(budget.stats("A")->tier, 2);
}

TEST_F(Budget, NamesAreCaseSensitive) {
  budget.record_walk("Safari", 300ms, false);
  EXPECT_EQ(budget.decide("Safari").tier, 3);
  EXPECT_EQ(budget.decide("safari").tier, 0);
}

}  // namespace
}  // namespace vistrel::a11y
