#include "vistrel/vault/vault_state.hpp"

#include <gtest/gtest.h>

namespace vistrel::vault {
namespace {

TEST(VaultStateHolder, StartsNoneAndReportsEachState) {
  VaultStateHolder holder;
  EXPECT_EQ(vault_state_name(holder.get()), "none");
  EXPECT_FALSE(is_locked(holder.get()));
  holder.set(VaultLocked{});
  EXPECT_TRUE(is_locked(holder.get()));
  EXPECT_EQ(vault_state_name(holder.get()), "locked");
  holder.set(VaultMigrating{0.5f});
  EXPECT_EQ(vault_state_name(holder.get()), "migrating");
  EXPECT_FLOAT_EQ(std::get<VaultMigrating>(holder.get()).progress, 0.5f);
  holder.set(VaultUnlocked{});
  EXPECT_EQ(vault_state_name(holder.get()), "unlocked");
}

}  // namespace
}  // namespace vistrel::vault
