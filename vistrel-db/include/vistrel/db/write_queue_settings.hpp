#pragma once
// The write queue's timings, apart from the queue so that DbConfig can hold them without the
// runtime's channels.
#include <chrono>
#include <memory>
#include <vector>

namespace vistrel::db {

struct Migration;

struct WriteQueueSettings {
  std::chrono::milliseconds lock_wait{30'000};    // wait for the write lock per batch
  std::chrono::milliseconds acquire_wait{5'000};  // wait for a write-pool connection per attempt
  std::chrono::milliseconds pause_timeout{120'000};
  // The schema a recreated database file is migrated to (null: the embedded list).
  std::shared_ptr<const std::vector<Migration>> migrations;
};

}  // namespace vistrel::db
