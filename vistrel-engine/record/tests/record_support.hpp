#pragma once
#include <filesystem>
#include <mutex>
#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "vistrel/runtime/log.hpp"

namespace vistrel::engine::record::test {

struct Line {
  log::Level level;
  std::string target;
  std::string message;
};

class Capture final : public log::Sink {
 public:
  bool enabled(log::Level, std::string_view) const override { return true; }
  void write(log::Level level, std::string_view target, std::string_view message) override {
    std::lock_guard lk(mu_);
    lines_.push_back({level, std::string(target), std::string(message)});
  }
  std::vector<Line> lines() const {
    std::lock_guard lk(mu_);
    return lines_;
  }
  bool any_contains(std::string_view needle) const {
    for (const auto& l : lines())
      if (l.message.find(needle) != std::string::npos) return true;
    return false;
  }

 private:
  mutable std::mutex mu_;
  std::vector<Line> lines_;
};

struct TempDir {
  std::filesystem::path path =
      std::filesystem::temp_directory_path() / fmt::format("vistrel-record-{}", std::random_device{}());
  TempDir() { std::filesystem::create_directories(path); }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
  }
};

}  // namespace vistrel::engine::record::test
