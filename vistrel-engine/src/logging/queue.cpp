#include <pthread.h>

#include "vistrel/engine/logging_queue.hpp"

namespace vistrel::engine {

LogLineQueue::LogLineQueue(std::size_t capacity, LineWriter writer, ReportFormatter report)
    : capacity_(capacity), writer_(std::move(writer)), report_(std::move(report)) {
  thread_ = std::thread([this] { run(); });
}

LogLineQueue::~LogLineQueue() { stop(); }

bool LogLineQueue::try_push(std::string line) {
  {
    std::lock_guard lk(mu_);
    if (stopping_) return false;
    if (lines_.size() >= capacity_) {
      ++pending_drops_;
      ++dropped_total_;
      return false;
    }
    lines_.push_back(std::move(line));
    ++pushed_;
  }
  wake_.notify_one();
  return true;
}

void LogLineQueue::flush() {
  std::unique_lock lk(mu_);
  const std::uint64_t target = pushed_;
  written_.wait(lk, [&] { return done_ >= target || finished_; });
}

void LogLineQueue::stop() {
  {
    std::lock_guard lk(mu_);
    stopping_ = true;
  }
  wake_.notify_one();
  if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
  written_.notify_all();
}

std::uint64_t LogLineQueue::dropped_total() const {
  std::lock_guard lk(mu_);
  return dropped_total_;
}

std::uint64_t LogLineQueue::failed_total() const {
  std::lock_guard lk(mu_);
  return failed_total_;
}

std::uint64_t LogLineQueue::reports_written() const {
  std::lock_guard lk(mu_);
  return reports_;
}

void LogLineQueue::run() {
  pthread_setname_np(pthread_self(), "vistrel-log");
  std::deque<std::string> batch;
  std::unique_lock lk(mu_);
  while (true) {
    wake_.wait(lk, [&] { return !lines_.empty() || stopping_; });
    if (lines_.empty()) break;  // stopping and drained
    batch.swap(lines_);
    lk.unlock();

    std::uint64_t failed = 0;
    std::error_code last;
    for (const std::string& line : batch) {
      // A line that cannot be written is lost; the next one is tried as usual.
      if (auto r = writer_(line); !r) {
        ++failed;
        last = r.error();
      }
    }
    const std::uint64_t count = batch.size();
    batch.clear();

    lk.lock();
    done_ += count;
    failed_total_ += failed;
    pending_failed_ += failed;
    if (failed) last_error_ = last;
    // Report losses only once the queue has drained, so the report follows the lines that made it.
    if (lines_.empty() && (pending_drops_ || pending_failed_) && report_) {
      LossReport report{pending_drops_, pending_failed_, last_error_};
      pending_drops_ = 0;
      pending_failed_ = 0;
      lk.unlock();
      const bool ok = writer_(report_(report)).has_value();
      lk.lock();
      if (ok) {
        ++reports_;
      } else {  // keep the counts for the next chance
        pending_drops_ += report.dropped;
        pending_failed_ += report.failed;
      }
    }
    written_.notify_all();
  }
  finished_ = true;
  lk.unlock();
  written_.notify_all();
}

}  // namespace vistrel::engine
