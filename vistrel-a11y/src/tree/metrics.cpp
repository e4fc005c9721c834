#include "vistrel/a11y/tree/metrics.hpp"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "vistrel/a11y/tree/nodes.hpp"

namespace vistrel::a11y {

void TreeWalkerMetrics::record_walk(const TreeSnapshot& s) {
  const auto us =
      static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(s.walk_duration).count());
  const std::uint64_t chars = char_count(s.text);
  std::lock_guard lk(mu_);
  ++total_;
  ++found_;
  if (s.truncated) {
    ++truncated_;
    if (s.truncation_reason == 1) ++truncated_timeout_;
    if (s.truncation_reason == 2) ++truncated_nodes_;
  }
  duration_us_sum_ += us;
  duration_us_max_ = std::max(duration_us_max_, us);
  nodes_sum_ += s.node_count;
  depth_max_ = std::max(depth_max_, s.max_depth_reached);
  text_chars_ += chars;
}

void TreeWalkerMetrics::record_empty() {
  std::lock_guard lk(mu_);
  ++total_;
  ++empty_;
}

void TreeWalkerMetrics::record_error() {
  std::lock_guard lk(mu_);
  ++total_;
  ++error_;
}

void TreeWalkerMetrics::record_outcome(const A11yResult<TreeWalkOutcome>& outcome) {
  if (!outcome) return record_error();
  if (const auto* f = std::get_if<WalkFound>(&*outcome)) return record_walk(f->snapshot);
  record_empty();
}

void TreeWalkerMetrics::record_stored() {
  std::lock_guard lk(mu_);
  ++stored_;
}

void TreeWalkerMetrics::record_deduped() {
  std::lock_guard lk(mu_);
  ++deduped_;
}

TreeWalkerSnapshot TreeWalkerMetrics::snapshot() const {
  std::lock_guard lk(mu_);
  return snapshot_locked();
}

std::optional<TreeWalkerSnapshot> TreeWalkerMetrics::latest() const {
  std::lock_guard lk(mu_);
  if (total_ == 0) return std::nullopt;
  return snapshot_locked();
}

TreeWalkerSnapshot TreeWalkerMetrics::snapshot_locked() const {
  TreeWalkerSnapshot s;
  s.walks_total = total_;
  s.walks_stored = stored_;
  s.walks_deduped = deduped_;
  s.walks_empty = empty_;
  s.walks_error = error_;
  s.walks_truncated = truncated_;
  s.walks_truncated_timeout = truncated_timeout_;
  s.walks_truncated_max_nodes = truncated_nodes_;
  s.truncation_rate = found_ ? static_cast<double>(truncated_) / static_cast<double>(found_) : 0.0;
  s.avg_walk_duration_ms = found_ ? duration_us_sum_ / found_ / 1000 : 0;
  s.max_walk_duration_ms = duration_us_max_ / 1000;
  s.avg_nodes_per_walk = found_ ? nodes_sum_ / found_ : 0;
  s.max_depth_reached = depth_max_;
  s.total_text_chars = text_chars_;
  return s;
}

nlohmann::ordered_json to_json(const TreeWalkerSnapshot& s) {
  nlohmann::ordered_json j;
  j["walks_total"] = s.walks_total;
  j["walks_stored"] = s.walks_stored;
  j["walks_deduped"] = s.walks_deduped;
  j["walks_empty"] = s.walks_empty;
  j["walks_error"] = s.walks_error;
  j["walks_truncated"] = s.walks_truncated;
  j["walks_truncated_timeout"] = s.walks_truncated_timeout;
  j["walks_truncated_max_nodes"] = s.walks_truncated_max_nodes;
  j["truncation_rate"] = s.truncation_rate;
  j["avg_walk_duration_ms"] = s.avg_walk_duration_ms;
  j["max_walk_duration_ms"] = s.max_walk_duration_ms;
  j["avg_nodes_per_walk"] = s.avg_nodes_per_walk;
  j["max_depth_reached"] = s.max_depth_reached;
  j["total_text_chars"] = s.total_text_chars;
  return j;
}

}  // namespace vistrel::a11y
