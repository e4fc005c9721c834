#pragma once
// A thread of its own for a library that is called from one thread only: calls queue up and run
// there in order, whichever thread made them.
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <future>
#include <mutex>
#include <thread>
#include <utility>

namespace vistrel::runtime {

class OwnThread {
 public:
  // `between`, when given, runs after each batch of calls and at least every `tick` while idle
  // (a library's own event dispatch).
  explicit OwnThread(std::function<void()> between = {}, std::chrono::milliseconds tick = std::chrono::milliseconds(10))
      : between_(std::move(between)), tick_(tick), thread_([this] { loop(); }) {}
  ~OwnThread() {
    {
      std::lock_guard lk(mu_);
      stop_ = true;
    }
    cv_.notify_all();
    thread_.join();
  }
  OwnThread(const OwnThread&) = delete;
  OwnThread& operator=(const OwnThread&) = delete;

  // Runs `f` on the thread and waits for its result (or its exception).
  template <class F>
  auto call(F&& f) -> decltype(f()) {
    using R = decltype(f());
    if (std::this_thread::get_id() == thread_.get_id()) return f();
    std::packaged_task<R()> task(std::forward<F>(f));
    auto fut = task.get_future();
    post([&task] { task(); });
    return fut.get();
  }

  void post(std::function<void()> fn) {
    {
      std::lock_guard lk(mu_);
      queue_.push_back(std::move(fn));
    }
    cv_.notify_all();
  }

 private:
  void loop() {
    for (;;) {
      std::deque<std::function<void()>> batch;
      {
        std::unique_lock lk(mu_);
        const auto ready = [&] { return stop_ || !queue_.empty(); };
        if (between_) {
          cv_.wait_for(lk, tick_, ready);
        } else {
          cv_.wait(lk, ready);
        }
        if (stop_ && queue_.empty()) return;
        batch.swap(queue_);
      }
      for (auto& fn : batch) fn();
      if (between_) between_();
    }
  }

  std::function<void()> between_;
  std::chrono::milliseconds tick_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> queue_;
  bool stop_ = false;
  std::thread thread_;  // last: starts after the members above exist
};

}  // namespace vistrel::runtime
