#pragma once
// The manual meeting slot: the id of the meeting the user started (or took over) by hand,
// shared by the server state, the meeting routes and the detector. Never persisted.
//
// The lock is only ever held to copy or change the id, never across a database call or an
// await, so a plain shared mutex serves.
#include <cstdint>
#include <mutex>
#include <optional>
#include <shared_mutex>

namespace vistrel::engine {

class MeetingStateSlot {
 public:
  MeetingStateSlot() = default;
  MeetingStateSlot(const MeetingStateSlot&) = delete;
  MeetingStateSlot& operator=(const MeetingStateSlot&) = delete;

  std::optional<std::int64_t> read() const {
    std::shared_lock lk(mu_);
    return id_;
  }
  // Holds `id` from now on, whatever it held before.
  void write(std::int64_t id) {
    std::unique_lock lk(mu_);
    id_ = id;
  }
  // Empties the slot only while it still holds `id` (a start that wrote another id meanwhile
  // keeps it); true when it did.
  bool compare_and_empty(std::int64_t id) {
    std::unique_lock lk(mu_);
    if (id_ != id) return false;
    id_.reset();
    return true;
  }

 private:
  mutable std::shared_mutex mu_;
  std::optional<std::int64_t> id_;
};

}  // namespace vistrel::engine
