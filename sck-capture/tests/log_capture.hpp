#pragma once
// Collects log events for assertions.
#include <algorithm>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "vistrel/runtime/log.hpp"

namespace vistrel::testing {

class LogCapture : public log::Sink {
 public:
  struct Line {
    log::Level level;
    std::string target;
    std::string message;
  };
  static std::shared_ptr<LogCapture> install() {
    auto s = std::make_shared<LogCapture>();
    log::install(s);
    return s;
  }
  ~LogCapture() override = default;
  bool enabled(log::Level, std::string_view) const override { return true; }
  void write(log::Level level, std::string_view target, std::string_view message) override {
    std::lock_guard lk(mu_);
    lines_.push_back({level, std::string(target), std::string(message)});
  }
  std::vector<Line> lines() const {
    std::lock_guard lk(mu_);
    return lines_;
  }
  // Messages of one target, in order.
  std::vector<std::string> messages(std::string_view target) const {
    std::vector<std::string> out;
    for (const auto& l : lines()) {
      if (l.target == target) out.push_back(l.message);
    }
    return out;
  }
  std::size_t count_containing(std::string_view needle) const {
    const auto ls = lines();
    return static_cast<std::size_t>(std::count_if(ls.begin(), ls.end(), [&](const Line& l) {
      return l.message.find(needle) != std::string::npos;
    }));
  }
  void clear() {
    std::lock_guard lk(mu_);
    lines_.clear();
  }

 private:
  mutable std::mutex mu_;
  std::vector<Line> lines_;
};

}  // namespace vistrel::testing
