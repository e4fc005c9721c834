#pragma once
// Small file helpers and the fixture base of the run suites (the suites share one test program).
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <string_view>

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "vistrel/agents/testing/kit.hpp"

namespace pipes_runs_test {

inline void write_text(const std::filesystem::path& p, std::string_view text) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << text;
}
inline std::string read_text(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}
inline mode_t mode_of(const std::filesystem::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 ? (st.st_mode & 0777) : 07777;
}

// One cloud stub per suite; per test a fresh temporary HOME and data folder with its pipes folder.
class StubSuite : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { stub_ = new vistrel::agents::testing::CloudStub(); }
  static void TearDownTestSuite() {
    delete stub_;
    stub_ = nullptr;
  }
  void make_home() {
    home_ = std::make_unique<vistrel::agents::testing::TempHome>();
    pipes_ = home_->data / "pipes";
    std::filesystem::create_directories(pipes_);
  }

  static inline vistrel::agents::testing::CloudStub* stub_ = nullptr;
  std::unique_ptr<vistrel::agents::testing::TempHome> home_;
  std::filesystem::path pipes_;
};

}  // namespace pipes_runs_test
