#pragma once
// The bounded, lossy hand-off between the threads that log and the one thread that writes the
// log file: pushing never waits on the disk; a full queue drops the line and counts it, and
// the count is written to the file once the queue has drained.
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>

namespace vistrel::engine {

inline constexpr std::size_t kLogQueueCapacity = 128'000;

class LogLineQueue {
 public:
  // Writes one line; called on the writer thread only.
  using LineWriter = std::function<std::expected<void, std::error_code>(std::string_view line)>;
  // Formats the line that reports `dropped` lost lines (full queue) or `failed` lines that the
  // writer could not write, with the last error.
  struct LossReport {
    std::uint64_t dropped = 0;
    std::uint64_t failed = 0;
    std::error_code last_error;
  };
  using ReportFormatter = std::function<std::string(const LossReport&)>;

  // Starts the writer thread.
  LogLineQueue(std::size_t capacity, LineWriter writer, ReportFormatter report);
  ~LogLineQueue();  // drains and stops
  LogLineQueue(const LogLineQueue&) = delete;
  LogLineQueue& operator=(const LogLineQueue&) = delete;

  // Never blocks on the writer; false when the line was dropped (queue full or stopped).
  bool try_push(std::string line);
  // Waits until every line pushed before the call has been written (or failed).
  void flush();
  // Writes what is queued, then ends the writer thread; later pushes are refused.
  void stop();

  std::uint64_t dropped_total() const;  // lines lost to a full queue since start
  std::uint64_t failed_total() const;   // lines the writer could not write
  std::uint64_t reports_written() const;

 private:
  void run();

  const std::size_t capacity_;
  LineWriter writer_;
  ReportFormatter report_;

  mutable std::mutex mu_;
  std::condition_variable wake_;     // writer: lines or stop
  std::condition_variable written_;  // flush: progress
  std::deque<std::string> lines_;
  std::uint64_t pushed_ = 0;         // lines accepted
  std::uint64_t done_ = 0;           // lines written or failed
  std::uint64_t pending_drops_ = 0;  // not yet reported
  std::uint64_t pending_failed_ = 0;
  std::error_code last_error_;
  std::uint64_t dropped_total_ = 0;
  std::uint64_t failed_total_ = 0;
  std::uint64_t reports_ = 0;
  bool stopping_ = false;
  bool finished_ = false;  // the writer thread has ended
  std::thread thread_;
};

}  // namespace vistrel::engine
