#pragma once
// The tools' log: warnings and above (info with --verbose) on standard error.
#include <cstdio>
#include <memory>

#include "vistrel/runtime/log.hpp"

namespace vistrel::connect::tools {

class StderrSink : public log::Sink {
 public:
  explicit StderrSink(log::Level min) : min_(min) {}
  bool enabled(log::Level level, std::string_view) const override { return level >= min_; }
  void write(log::Level level, std::string_view, std::string_view message) override {
    std::fprintf(stderr, "%s %.*s\n", std::string(log::level_name(level)).c_str(), static_cast<int>(message.size()),
                 message.data());
  }

 private:
  log::Level min_;
};

inline void install_stderr_log(bool verbose) {
  log::install(std::make_shared<StderrSink>(verbose ? log::Level::info : log::Level::warn));
}

}  // namespace vistrel::connect::tools
