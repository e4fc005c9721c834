// TempDir, ScopedEnv and the log capture.
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include <gtest/gtest.h>
#include <stdlib.h>

#include "vistrel/runtime/log.hpp"
#include "vistrel/testing/log_capture.hpp"
#include "vistrel/testing/scoped_env.hpp"
#include "vistrel/testing/temp_dir.hpp"

namespace vistrel::testing {
namespace {

namespace fs = std::filesystem;

std::optional<std::string> env(const char* name) {
  const char* v = ::getenv(name);
  return v ? std::optional<std::string>(v) : std::nullopt;
}

TEST(ScopedEnv, SetsOrUnsetsAndRestoresEitherWay) {
  ::setenv("VISTREL_TESTING_A", "before", 1);
  ::unsetenv("VISTREL_TESTING_B");
  {
    ScopedEnv a("VISTREL_TESTING_A", std::nullopt);
    ScopedEnv b("VISTREL_TESTING_B", "set");
    EXPECT_EQ(env("VISTREL_TESTING_A"), std::nullopt);
    EXPECT_EQ(env("VISTREL_TESTING_B"), "set");
    {
      ScopedEnv inner("VISTREL_TESTING_B", "inner");
      EXPECT_EQ(env("VISTREL_TESTING_B"), "inner");
    }
    EXPECT_EQ(env("VISTREL_TESTING_B"), "set");
  }
  EXPECT_EQ(env("VISTREL_TESTING_A"), "before");
  EXPECT_EQ(env("VISTREL_TESTING_B"), std::nullopt);
  ::unsetenv("VISTREL_TESTING_A");
}

TEST(TempDir, IsFreshPointsTheEnvironmentInsideAndRemovesEverything) {
  ScopedEnv home("HOME", "/home/before");
  ScopedEnv data("VISTREL_DATA_DIR", std::nullopt);
  fs::path kept;
  {
    TempDir a("vistrel-testing");
    TempDir b("vistrel-testing");
    kept = a.path();
    EXPECT_NE(a.path(), b.path());
    EXPECT_TRUE(fs::is_directory(a.path()));
    EXPECT_TRUE(fs::is_empty(a.path()));
    EXPECT_EQ(a.path().parent_path(), fs::temp_directory_path());
    EXPECT_TRUE(a.path().filename().string().starts_with("vistrel-testing-"));
    EXPECT_EQ(a.file("x.db"), (a.path() / "x.db").string());
    // The later one wins while both live.
    EXPECT_EQ(env("HOME"), b.path().string());
    EXPECT_EQ(env("VISTREL_DATA_DIR"), b.path().string());
    fs::create_directories(a.path() / "sub" / "deeper");
    std::ofstream(a.path() / "sub" / "deeper" / "f") << "data";
  }
  EXPECT_FALSE(fs::exists(kept));
  EXPECT_EQ(env("HOME"), "/home/before");
  EXPECT_EQ(env("VISTREL_DATA_DIR"), std::nullopt);
}

TEST(TempDir, CanLeaveTheEnvironmentAlone) {
  ScopedEnv home("HOME", "/home/before");
  ScopedEnv data("VISTREL_DATA_DIR", "/data/before");
  TempDir dir("vistrel-testing", TempDir::Env::untouched);
  EXPECT_TRUE(fs::is_directory(dir.path()));
  EXPECT_EQ(env("HOME"), "/home/before");
  EXPECT_EQ(env("VISTREL_DATA_DIR"), "/data/before");
}

TEST(TempDir, ThrowsWhenTheFolderCannotBeMade) {
  ScopedEnv tmp("TMPDIR", "/nonexistent/vistrel-testing");
  EXPECT_THROW(TempDir("x", TempDir::Env::untouched), std::runtime_error);
}

TEST(LogCapture, KeepsLevelTargetMessageAndFieldsApart) {
  auto logs = LogCapture::install();
  log::info("vistrel_db::queue", "flushed {} ops", 3);
  log::warn("vistrel_db::queue", log::Fields{{"db_recovered", true}, {"tries", 2}}, "recreated");
  log::error("vistrel_audio::device", "stream lost");
  log::install(nullptr);
  log::info("vistrel_db::queue", "after uninstall");

  const auto lines = logs->lines();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[1].level, log::Level::warn);
  EXPECT_EQ(lines[1].target, "vistrel_db::queue");
  EXPECT_EQ(lines[1].message, "recreated");
  EXPECT_EQ(lines[1].fields, " db_recovered=true tries=2");
  EXPECT_EQ(lines[1].text(), "recreated db_recovered=true tries=2");

  // Substring searches see the fields; exact ones the bare message.
  EXPECT_EQ(logs->count("db_recovered=true"), 1u);
  EXPECT_EQ(logs->count("ops"), 1u);
  EXPECT_EQ(logs->count(log::Level::warn, "recreated"), 1u);
  EXPECT_EQ(logs->count(log::Level::info, "recreated"), 0u);
  EXPECT_TRUE(logs->contains("stream lost"));
  EXPECT_FALSE(logs->contains("after uninstall"));
  EXPECT_EQ(logs->count_exact("recreated"), 1u);
  EXPECT_EQ(logs->count_exact("flushed"), 0u);
  EXPECT_TRUE(logs->has(log::Level::error, "stream lost"));
  EXPECT_FALSE(logs->has(log::Level::warn, "stream lost"));
  EXPECT_EQ(logs->messages("vistrel_db::queue"),
            (std::vector<std::string>{"flushed 3 ops", "recreated db_recovered=true tries=2"}));
  EXPECT_EQ(logs->dump(),
            "INFO vistrel_db::queue flushed 3 ops\nWARN vistrel_db::queue recreated db_recovered=true tries=2\n"
            "ERROR vistrel_audio::device stream lost\n");

  EXPECT_EQ(logs->take().size(), 3u);
  EXPECT_TRUE(logs->lines().empty());
}

TEST(LogCapture, FiltersByLevelAndTargetBeforeFormatting) {
  auto logs = LogCapture::install({.min_level = log::Level::warn, .target_prefix = "vistrel_audio"});
  EXPECT_FALSE(log::enabled(log::Level::info, "vistrel_audio::device"));
  EXPECT_FALSE(log::enabled(log::Level::error, "vistrel_db::queue"));
  log::info("vistrel_audio::device", "quiet");
  log::error("vistrel_db::queue", "elsewhere");
  log::warn("vistrel_audio::device", "kept");
  log::install(nullptr);
  ASSERT_EQ(logs->lines().size(), 1u);
  EXPECT_EQ(logs->lines()[0].message, "kept");
}

TEST(ScopedLogCapture, PutsThePreviousSinkBack) {
  auto outer = LogCapture::install();
  {
    ScopedLogCapture inner;
    log::info("t", "to inner");
    EXPECT_EQ(inner->count("to inner"), 1u);
    EXPECT_EQ(log::installed(), inner.sink());
  }
  log::info("t", "to outer");
  EXPECT_EQ(outer->count("to inner"), 0u);
  EXPECT_EQ(outer->count("to outer"), 1u);
  log::install(nullptr);
}

}  // namespace
}  // namespace vistrel::testing
