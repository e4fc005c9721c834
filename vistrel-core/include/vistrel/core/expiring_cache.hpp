#pragma once
// A bounded cache whose entries expire a fixed time after they were stored, on an injectable
// clock; thread-safe. Entries sit under a 64-bit hash of their key, but a hit needs the stored
// full key to equal the asked one: a hash collision is a miss, never someone else's result.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "vistrel/runtime/clock.hpp"

namespace vistrel::core {

template <class V>
class ExpiringCache {
 public:
  using HashFn = std::function<std::uint64_t(std::string_view)>;

  ExpiringCache(std::size_t capacity, runtime::Duration ttl, std::shared_ptr<runtime::Clock> clock,
                HashFn hash = default_hash())
      : capacity_(capacity), ttl_(ttl), clock_(std::move(clock)), hash_(std::move(hash)) {}

  std::optional<V> get(std::string_view key) {
    std::lock_guard lk(mutex_);
    auto it = index_.find(hash_(key));
    if (it == index_.end()) return std::nullopt;
    if (expired(*it->second)) {
      order_.erase(it->second);
      index_.erase(it);
      return std::nullopt;
    }
    if (it->second->key != key) return std::nullopt;
    return it->second->value;
  }

  void insert(std::string key, V value) {
    std::lock_guard lk(mutex_);
    std::uint64_t h = hash_(key);
    if (auto it = index_.find(h); it != index_.end()) {
      order_.erase(it->second);
      index_.erase(it);
    }
    purge_expired();
    while (capacity_ > 0 && index_.size() >= capacity_) {
      index_.erase(order_.front().hash);
      order_.pop_front();
    }
    if (capacity_ == 0) return;
    order_.push_back(Entry{h, std::move(key), std::move(value), clock_->now()});
    index_.emplace(h, std::prev(order_.end()));
  }

  std::size_t size() const {
    std::lock_guard lk(mutex_);
    return index_.size();
  }
  void clear() {
    std::lock_guard lk(mutex_);
    index_.clear();
    order_.clear();
  }
  std::size_t capacity() const { return capacity_; }
  runtime::Duration ttl() const { return ttl_; }

  static HashFn default_hash() {
    return [](std::string_view k) { return static_cast<std::uint64_t>(std::hash<std::string_view>{}(k)); };
  }

 private:
  struct Entry {
    std::uint64_t hash;
    std::string key;
    V value;
    runtime::Instant stored;
  };
  bool expired(const Entry& e) const { return clock_->now() - e.stored >= ttl_; }
  // Entries are in insertion order, so the expired ones are at the front.
  void purge_expired() {
    while (!order_.empty() && expired(order_.front())) {
      index_.erase(order_.front().hash);
      order_.pop_front();
    }
  }

  const std::size_t capacity_;
  const runtime::Duration ttl_;
  std::shared_ptr<runtime::Clock> clock_;
  HashFn hash_;
  mutable std::mutex mutex_;
  std::list<Entry> order_;
  std::unordered_map<std::uint64_t, typename std::list<Entry>::iterator> index_;
};

}  // namespace vistrel::core
