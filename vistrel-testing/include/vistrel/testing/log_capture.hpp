#pragma once
// Collects the runtime log's events for assertions.
//
//   auto logs = vistrel::testing::LogCapture::install();          // until log::install(nullptr)
//   vistrel::testing::ScopedLogCapture logs({.min_level = log::Level::warn});  // until the scope ends
//   EXPECT_EQ(logs->count("flushed"), 1u);
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "vistrel/runtime/log.hpp"

namespace vistrel::testing {

class LogCapture : public log::Sink {
 public:
  // Which events are kept: at least `min_level`, from targets that start with `target_prefix`.
  struct Options {
    log::Level min_level = log::Level::trace;
    std::string target_prefix;
  };
  struct Line {
    log::Level level = log::Level::info;
    std::string target;
    std::string message;  // as emitted, without the fields
    std::string fields;   // " name=value" per field, empty without fields
    // The message with its fields, as the log's default rendering writes it.
    std::string text() const { return message + fields; }
  };

  LogCapture() = default;
  explicit LogCapture(Options options) : options_(std::move(options)) {}

  // A new capture, installed as the process-wide sink (it stays until another is installed).
  static std::shared_ptr<LogCapture> install(Options options);
  static std::shared_ptr<LogCapture> install();

  bool enabled(log::Level level, std::string_view target) const override;
  void write(log::Level level, std::string_view target, std::string_view message) override;
  void write_record(const log::Record& record) override;

  std::vector<Line> lines() const;
  // The lines so far; the capture starts empty again.
  std::vector<Line> take();
  void clear();

  // The lines whose text() contains `needle` (of one level, where given).
  std::vector<Line> find(std::string_view needle) const;
  std::vector<Line> find(log::Level level, std::string_view needle) const;
  std::size_t count(std::string_view needle) const { return find(needle).size(); }
  std::size_t count(log::Level level, std::string_view needle) const { return find(level, needle).size(); }
  bool contains(std::string_view needle) const { return count(needle) > 0; }
  // The lines whose message (without fields) is exactly `message`; has() of one level.
  std::size_t count_exact(std::string_view message) const;
  bool has(log::Level level, std::string_view message) const;
  // The text() of every line of one target, in order.
  std::vector<std::string> messages(std::string_view target) const;
  // "LEVEL target text" a line, for a failure message.
  std::string dump() const;

 private:
  Options options_;
  mutable std::mutex mu_;
  std::vector<Line> lines_;
};

// Installs a capture for its lifetime; the sink that was installed before comes back after.
class ScopedLogCapture {
 public:
  explicit ScopedLogCapture(LogCapture::Options options = {});
  ~ScopedLogCapture();
  ScopedLogCapture(const ScopedLogCapture&) = delete;
  ScopedLogCapture& operator=(const ScopedLogCapture&) = delete;

  LogCapture& operator*() const { return *capture_; }
  LogCapture* operator->() const { return capture_.get(); }
  const std::shared_ptr<LogCapture>& sink() const { return capture_; }

 private:
  std::shared_ptr<log::Sink> previous_;
  std::shared_ptr<LogCapture> capture_;
};

}  // namespace vistrel::testing
