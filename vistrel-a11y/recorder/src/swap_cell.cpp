#include "vistrel/a11y/recorder/swap_cell.hpp"

#include <array>

namespace vistrel::a11y::recorder::detail {
namespace {

constexpr std::size_t kSlots = 256;

struct Slot {
  std::atomic<bool> owned{false};
  std::atomic<const void*> hazard{nullptr};
};
std::array<Slot, kSlots>& slots() {
  static std::array<Slot, kSlots> s;
  return s;
}

struct ThreadSlot {
  Slot* slot = nullptr;
  ThreadSlot() {
    for (auto& s : slots()) {
      bool expected = false;
      if (s.owned.compare_exchange_strong(expected, true)) {
        slot = &s;
        return;
      }
    }
  }
  ~ThreadSlot() {
    if (!slot) return;
    slot->hazard.store(nullptr);
    slot->owned.store(false);
  }
};

}  // namespace

std::atomic<const void*>* hazard_slot() {
  thread_local ThreadSlot mine;
  return mine.slot ? &mine.slot->hazard : nullptr;
}

bool hazard_protected(const void* p) {
  for (auto& s : slots()) {
    if (s.hazard.load(std::memory_order_seq_cst) == p) return true;
  }
  return false;
}

}  // namespace vistrel::a11y::recorder::detail
