#pragma once
// An asynchronous reader-writer lock around a value, served in arrival order: a waiting writer
// goes before readers that come after it, and readers that arrive together share the value.
//
//   RwLock<std::optional<Keys>> slot;
//   { auto keys = co_await slot.read(); if (*keys) use(**keys); }   // readers may overlap
//   { auto keys = co_await slot.write(); keys->reset(); }           // alone
//
// Built on the FIFO Semaphore: a reader takes one permit, a writer all of them. Guards must not
// outlive the lock.
#include <cstddef>
#include <optional>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "vistrel/runtime/semaphore.hpp"

namespace vistrel::runtime {

template <class T>
class RwLock {
 public:
  // More readers than this wait for one to leave.
  static constexpr std::size_t kMaxReaders = std::size_t{1} << 30;

  class ReadGuard {
   public:
    ReadGuard(SemaphorePermit permit, const T* value) : permit_(std::move(permit)), value_(value) {}
    const T& operator*() const { return *value_; }
    const T* operator->() const { return value_; }

   private:
    SemaphorePermit permit_;
    const T* value_;
  };

  class WriteGuard {
   public:
    WriteGuard(SemaphorePermit permit, T* value) : permit_(std::move(permit)), value_(value) {}
    T& operator*() const { return *value_; }
    T* operator->() const { return value_; }

   private:
    SemaphorePermit permit_;
    T* value_;
  };

  RwLock() : sem_(kMaxReaders) {}
  explicit RwLock(T value) : sem_(kMaxReaders), value_(std::move(value)) {}
  RwLock(const RwLock&) = delete;
  RwLock& operator=(const RwLock&) = delete;

  boost::asio::awaitable<ReadGuard> read() {
    auto permit = co_await sem_.acquire(1);
    // The semaphore is never closed, so the acquire cannot fail.
    co_return ReadGuard(std::move(*permit), &value_);
  }
  boost::asio::awaitable<WriteGuard> write() {
    auto permit = co_await sem_.acquire(kMaxReaders);
    co_return WriteGuard(std::move(*permit), &value_);
  }
  // Without waiting: empty while a writer holds the lock or anyone is queued.
  std::optional<ReadGuard> try_read() {
    auto permit = sem_.try_acquire(1);
    if (!permit) return std::nullopt;
    return ReadGuard(std::move(*permit), &value_);
  }
  std::optional<WriteGuard> try_write() {
    auto permit = sem_.try_acquire(kMaxReaders);
    if (!permit) return std::nullopt;
    return WriteGuard(std::move(*permit), &value_);
  }

 private:
  Semaphore sem_;
  T value_{};
};

}  // namespace vistrel::runtime
