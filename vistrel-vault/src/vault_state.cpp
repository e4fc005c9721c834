#include "vistrel/vault/vault_state.hpp"

namespace vistrel::vault {

std::string_view vault_state_name(const VaultState& state) noexcept {
  struct Name {
    std::string_view operator()(const VaultNone&) const { return "none"; }
    std::string_view operator()(const VaultLocked&) const { return "locked"; }
    std::string_view operator()(const VaultUnlocked&) const { return "unlocked"; }
    std::string_view operator()(const VaultMigrating&) const { return "migrating"; }
  };
  return std::visit(Name{}, state);
}

}  // namespace vistrel::vault
