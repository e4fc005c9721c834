#pragma once
// Shared helpers of the secrets suites: a temp folder per test, file helpers and a log capture.
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "vistrel/runtime/log.hpp"
#include "vistrel/testing/log_capture.hpp"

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

// Installs a log capture for the life of the guard.
using LogCapture = vistrel::testing::ScopedLogCapture;

}  // namespace vistrel::secrets::test
