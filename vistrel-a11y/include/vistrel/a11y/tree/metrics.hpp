#pragma once
// Health counters of tree walks (no private data).
#include <cstdint>
#include <mutex>
#include <optional>

#include <nlohmann/json_fwd.hpp>

#include "vistrel/a11y/error.hpp"
#include "vistrel/a11y/tree/types.hpp"

namespace vistrel::a11y {

struct TreeWalkerSnapshot {
  std::uint64_t walks_total = 0;
  std::uint64_t walks_stored = 0;
  std::uint64_t walks_deduped = 0;
  std::uint64_t walks_empty = 0;
  std::uint64_t walks_error = 0;
  std::uint64_t walks_truncated = 0;
  std::uint64_t walks_truncated_timeout = 0;
  std::uint64_t walks_truncated_max_nodes = 0;
  double truncation_rate = 0;
  std::uint64_t avg_walk_duration_ms = 0;
  std::uint64_t max_walk_duration_ms = 0;
  std::uint64_t avg_nodes_per_walk = 0;
  std::uint64_t max_depth_reached = 0;
  std::uint64_t total_text_chars = 0;
};
nlohmann::ordered_json to_json(const TreeWalkerSnapshot& s);

// Shared by the walk task and the capture side; every method is thread-safe. The counters move
// together under one lock, so a snapshot never mixes two walks.
class TreeWalkerMetrics {
 public:
  // One finished walk: its facts when it found a window, else counted as empty. Errors count
  // as walks too.
  void record_walk(const TreeSnapshot& snapshot);
  void record_empty();
  void record_error();
  // A walk's outcome as the walker returned it: an error, a found window, or empty (no window,
  // or one that must not be read).
  void record_outcome(const A11yResult<TreeWalkOutcome>& outcome);
  // What became of a found walk: stored with its frame, or dropped as the same text as before.
  void record_stored();
  void record_deduped();
  TreeWalkerSnapshot snapshot() const;
  // The snapshot as published so far; absent before the first walk.
  std::optional<TreeWalkerSnapshot> latest() const;

 private:
  TreeWalkerSnapshot snapshot_locked() const;
  mutable std::mutex mu_;
  std::uint64_t total_ = 0, stored_ = 0, deduped_ = 0, empty_ = 0, error_ = 0;
  std::uint64_t truncated_ = 0, truncated_timeout_ = 0, truncated_nodes_ = 0;
  std::uint64_t duration_us_sum_ = 0, duration_us_max_ = 0, found_ = 0, nodes_sum_ = 0;
  std::uint64_t depth_max_ = 0, text_chars_ = 0;
};

}  // namespace vistrel::a11y
