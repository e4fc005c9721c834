#pragma once
// The vault's state and the shared holder it lives in. The vault manager owns the holder and
// changes the state; the HTTP layer reads a copy per request and never holds the lock while it
// goes on, so writers keep their sections short (never across a migration).
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string_view>
#include <variant>

namespace vistrel::vault {

struct VaultNone {};  // not set up ("none")
struct VaultLocked {};
struct VaultUnlocked {};
struct VaultMigrating {
  float progress = 0.0f;  // 0..1 of a lock or unlock migration
};

using VaultState = std::variant<VaultNone, VaultLocked, VaultUnlocked, VaultMigrating>;

// "none", "locked", "unlocked", "migrating".
std::string_view vault_state_name(const VaultState& state) noexcept;
inline bool is_locked(const VaultState& state) noexcept { return std::holds_alternative<VaultLocked>(state); }

class VaultStateHolder {
 public:
  explicit VaultStateHolder(VaultState initial = VaultNone{}) : state_(initial) {}
  VaultStateHolder(const VaultStateHolder&) = delete;
  VaultStateHolder& operator=(const VaultStateHolder&) = delete;

  VaultState get() const {
    std::shared_lock lk(mutex_);
    return state_;
  }
  void set(VaultState state) {
    std::unique_lock lk(mutex_);
    state_ = state;
  }

 private:
  mutable std::shared_mutex mutex_;
  VaultState state_;
};

}  // namespace vistrel::vault
