#pragma once
// Frame id -> the image file that holds its pixels (a snapshot, or a JPEG extracted from a video
// chunk), least-recently-used, 1000 entries, fresh for 1800 s after it was stored. The frame
// routes only ever try the lock: a busy cache is skipped, never waited for.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>

#include "vistrel/runtime/clock.hpp"

namespace vistrel::engine {

class FramePathCache {
 public:
  struct Entry {
    std::string path;
    runtime::Instant stored{};
  };
  static constexpr std::size_t kCapacity = 1000;
  static constexpr std::int64_t kMaxFreshSeconds = 1799;

  explicit FramePathCache(std::size_t capacity = kCapacity, std::shared_ptr<runtime::Clock> clock = nullptr)
      : capacity_(capacity), clock_(clock ? std::move(clock) : runtime::real_clock()) {}

  // The map while the lock is held.
  class Guard {
   public:
    // A hit becomes the most recently used entry.
    std::optional<Entry> get(std::int64_t frame_id) {
      auto it = c_->index_.find(frame_id);
      if (it == c_->index_.end()) return std::nullopt;
      c_->order_.splice(c_->order_.end(), c_->order_, it->second);
      return it->second->second;
    }
    void put(std::int64_t frame_id, std::string path, runtime::Instant stored) {
      if (auto it = c_->index_.find(frame_id); it != c_->index_.end()) {
        c_->order_.erase(it->second);
        c_->index_.erase(it);
      }
      if (c_->capacity_ == 0) return;
      while (c_->index_.size() >= c_->capacity_) {
        c_->index_.erase(c_->order_.front().first);
        c_->order_.pop_front();
      }
      c_->order_.emplace_back(frame_id, Entry{std::move(path), stored});
      c_->index_.emplace(frame_id, std::prev(c_->order_.end()));
    }
    void pop(std::int64_t frame_id) {
      if (auto it = c_->index_.find(frame_id); it != c_->index_.end()) {
        c_->order_.erase(it->second);
        c_->index_.erase(it);
      }
    }
    std::size_t size() const { return c_->index_.size(); }

   private:
    friend class FramePathCache;
    Guard(FramePathCache* c, std::unique_lock<std::mutex> lk) : c_(c), lk_(std::move(lk)) {}
    FramePathCache* c_;
    std::unique_lock<std::mutex> lk_;
  };

  // The lock if it is free at this moment.
  std::optional<Guard> try_lock() {
    std::unique_lock lk(mutex_, std::try_to_lock);
    if (!lk.owns_lock()) return std::nullopt;
    return Guard(this, std::move(lk));
  }
  // Drops every entry (frames deleted or media evicted); waits for the lock, held only briefly.
  void clear() {
    std::lock_guard lk(mutex_);
    index_.clear();
    order_.clear();
  }

  runtime::Instant now() const { return clock_->now(); }
  // Fresh while its age in whole seconds is at most 1799.
  bool is_fresh(const Entry& e) const {
    return std::chrono::duration_cast<std::chrono::seconds>(now() - e.stored).count() <= kMaxFreshSeconds;
  }
  std::size_t capacity() const { return capacity_; }

 private:
  const std::size_t capacity_;
  std::shared_ptr<runtime::Clock> clock_;
  std::mutex mutex_;
  std::list<std::pair<std::int64_t, Entry>> order_;  // least recently used first
  std::unordered_map<std::int64_t, std::list<std::pair<std::int64_t, Entry>>::iterator> index_;
};

}  // namespace vistrel::engine
