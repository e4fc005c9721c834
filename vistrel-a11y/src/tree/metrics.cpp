#include "vistrel/a11y/tree/metrics.hpp"

#include <nlohmann/json.hpp>

#include "vistrel/a11y/tree/nodes.hpp"

namespace vistrel::a11y {

namespace {
void raise(std::atomic<std::uint64_t>& a, std::uint64_t v) {
  auto cur = a.load(std::memory_order_relaxed);
  while (cur < v && !a.compare_exchange_weak(cur, v, std::memory_order_relaxed)) {
  }
}
}  // namespace

void TreeWalkerMetrics::record_walk(const TreeSnapshot& s) {
  total_.fetch_add(1, std::memory_order_relaxed);
  found_.fetch_add(1, std::memory_order_relaxed);
  if (s.truncated) {
    truncated_.fetch_add(1, std::memory_order_relaxed);
    if (s.truncation_reason == 1) truncated_timeout_.fetch_add(1, std::memory_order_relaxed);
    if (s.truncation_reason == 2) truncated_nodes_.fetch_add(1, std::memory_order_relaxed);
  }
  const auto us = static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(s.walk_duration).count());
  duration_us_sum_.fetch_add(us, std::memory_order_relaxed);
  raise(duration_us_max_, us);
  nodes_sum_.fetch_add(s.node_count, std::memory_order_relaxed);
  raise(depth_max_, s.max_depth_reached);
  text_chars_.fetch_add(char_count(s.text), std::memory_order_relaxed);
}

void TreeWalkerMetrics::record_empty() {
  total_.fetch_add(1, std::memory_order_relaxed);
  empty_.fetch_add(1, std::memory_order_relaxed);
}
void TreeWalkerMetrics::record_stored() { stored_.fetch_add(1, std::memory_order_relaxed); }
void TreeWalkerMetrics::record_deduped() { deduped_.fetch_add(1, std::memory_order_relaxed); }
void TreeWalkerMetrics::record_error() { error_.fetch_add(1, std::memory_order_relaxed); }

TreeWalkerSnapshot TreeWalkerMetrics::snapshot() const {
  TreeWalkerSnapshot s;
  s.walks_total = total_.load();
  s.walks_stored = stored_.load();
  s.walks_deduped = deduped_.load();
  s.walks_empty = empty_.load();
  s.walks_error = error_.load();
  s.walks_truncated = truncated_.load();
  s.walks_truncated_timeout = truncated_timeout_.load();
  s.walks_truncated_max_nodes = truncated_nodes_.load();
  const auto found = found_.load();
  s.truncation_rate = found ? static_cast<double>(s.walks_truncated) / static_cast<double>(found) : 0.0;
  s.avg_walk_duration_ms = found ? duration_us_sum_.load() / found / 1000 : 0;
  s.max_walk_duration_ms = duration_us_max_.load() / 1000;
  s.avg_nodes_per_walk = found ? nodes_sum_.load() / found : 0;
  s.max_depth_reached = depth_max_.load();
  s.total_text_chars = text_chars_.load();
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
