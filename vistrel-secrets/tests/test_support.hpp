#pragma once
// Shared helpers of the secrets suites: a temp folder per test, file helpers and a log capture.
#include "vistrel/runtime/log.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace vistrel::secrets::test {

namespace fs = std::filesystem;

inline fs::path make_temp_dir(const std::string& prefix) {
  auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  auto dir = fs::temp_directory_path() /
             (prefix + "_" + std::to_string(::getpid()) + "_" + info->test_suite_name() + "_" + info->name());
  fs::remove_all(dir);
  fs::create_directories(dir);
  return dir;
}

inline std::string read_text(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

inline void write_text(const fs::path& p, std::string_view text, mode_t mode = 0644) {
  {
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out << text;
  }
  ::chmod(p.c_str(), mode);
}

inline mode_t mode_of(const fs::path& p) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) return 07777;
  return st.st_mode & 0777;
}

struct Captured {
  log::Level level;
  std::string target;
  std::string message;
};

class CaptureSink : public log::Sink {
 public:
  bool enabled(log::Level, std::string_view) const override { return true; }
  void write(log::Level level, std::string_view target, std::string_view message) override {
    std::lock_guard lk(mu_);
    events_.push_back({level, std::string(target), std::string(message)});
  }
  std::vector<Captured> events() {
    std::lock_guard lk(mu_);
    return events_;
  }
  bool has(log::Level level, std::string_view message) {
    for (const auto& e : events()) {
      if (e.level == level && e.message == message) return true;
    }
    return false;
  }
  void clear() {
    std::lock_guard lk(mu_);
    events_.clear();
  }
  std::string dump() {
    std::string s;
    for (const auto& e : events()) s += std::string(log::level_name(e.level)) + " " + e.message + "\n";
    return s;
  }

 private:
  std::mutex mu_;
  std::vector<Captured> events_;
};

// Installs a capture sink for the life of the guard.
class LogCapture {
 public:
  LogCapture() : sink_(std::make_shared<CaptureSink>()) { log::install(sink_); }
  ~LogCapture() { log::install(nullptr); }
  CaptureSink& operator*() { return *sink_; }
  CaptureSink* operator->() { return sink_.get(); }

 private:
  std::shared_ptr<CaptureSink> sink_;
};

}  // namespace vistrel::secrets::test
