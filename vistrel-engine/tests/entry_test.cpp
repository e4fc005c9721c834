#include "vistrel/engine/entry.hpp"

#include <cstdio>
#include <filesystem>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "vistrel/testing/matchers.hpp"

#include "../src/status_command.hpp"

using vistrel::testing::IsOk;

namespace fs = std::filesystem;
using namespace vistrel::engine;

namespace {
std::string read_all(std::FILE* f) {
  std::rewind(f);
  std::string out;
  char buf[512];
  while (std::size_t n = std::fread(buf, 1, sizeof buf, f)) out.append(buf, n);
  return out;
}

fs::path temp_dir(const char* name) {
  auto p = fs::temp_directory_path() / fmt::format("vl-entry-{}-{}", name, ::getpid());
  fs::remove_all(p);
  return p;
}
}  // namespace

TEST(FdLimit, TargetParsing) {
  struct Case {
    const char* value;
    std::uint64_t want;
  } cases[] = {
      {nullptr, 8192},
      {"+100", 100},
      {"100", 100},
      {"abc", 8192},
      {"", 8192},
      {"+", 8192},
      {"-", 8192},
      {"-5", 8192},
      {"++5", 8192},
      {"12x", 8192},
      {"123456789012345678901234567890", 8192},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_fd_limit_target(c.value), c.want) << (c.value ? c.value : "(unset)");
}

TEST(FdLimit, RaisesSoftLimitUpToHard) {
  FdLimits state{256, 4096};
  FdLimitOps ops{[&] { return std::optional(state); },
                 [&](FdLimits l) {
                   state = l;
                   return true;
                 }};
  std::FILE* err = std::tmpfile();
  raise_fd_limit(8192, ops, err);
  EXPECT_EQ(state.soft, 4096u);
  EXPECT_EQ(state.hard, 4096u);
  EXPECT_EQ(read_all(err), "increased file descriptor limit from 256 to 4096 (hard limit: 4096)\n");
  std::fclose(err);
}

TEST(FdLimit, NothingWhenAlreadyHighAndWarningsOnFailure) {
  std::FILE* err = std::tmpfile();
  FdLimits state{10240, 10240};
  bool set_called = false;
  raise_fd_limit(8192, {[&] { return std::optional(state); }, [&](FdLimits) { return set_called = true; }}, err);
  EXPECT_FALSE(set_called);
  EXPECT_EQ(read_all(err), "");

  raise_fd_limit(8192, {[] { return std::optional<FdLimits>(); }, [](FdLimits) { return true; }}, err);
  EXPECT_EQ(read_all(err), "warning: failed to get current file descriptor limits\n");
  std::fclose(err);

  err = std::tmpfile();
  raise_fd_limit(8192, {[] { return std::optional(FdLimits{256, 100000}); }, [](FdLimits) { return false; }}, err);
  EXPECT_EQ(read_all(err), "warning: failed to increase file descriptor limit (current: 256, requested: 8192)\n");
  std::fclose(err);
}

TEST(DataDir, CreatesFolderAndMarker) {
  auto dir = temp_dir("make") / "a" / "b";
  auto got = prepare_data_dir(dir.string());
  ASSERT_THAT(got, IsOk());
  EXPECT_EQ(*got, dir);
  EXPECT_TRUE(fs::is_regular_file(dir / ".metadata_never_index"));
  EXPECT_EQ(fs::file_size(dir / ".metadata_never_index"), 0u);
  fs::remove_all(dir.parent_path().parent_path());
}

TEST(DataDir, MarkerPathTakenByDirectoryIsLeftAlone) {
  auto dir = temp_dir("taken");
  fs::create_directories(dir / ".metadata_never_index");
  ASSERT_TRUE(prepare_data_dir(dir.string()).has_value());
  EXPECT_TRUE(fs::is_directory(dir / ".metadata_never_index"));
  fs::remove_all(dir);
}

TEST(DataDir, UncreatableFolderIsAnError) {
  auto file = temp_dir("file");
  {
    std::FILE* f = std::fopen(file.c_str(), "w");
    std::fclose(f);
  }
  auto got = prepare_data_dir((file / "sub").string());
  EXPECT_FALSE(got.has_value());
  fs::remove(file);
}

TEST(Banner, FitsValues) {
  const std::string exact(34, 'a');
  EXPECT_EQ(fit_banner_value(exact), exact);
  EXPECT_EQ(fit_banner_value("abc"), "abc" + std::string(31, ' '));
  const std::string forty(40, 'x');
  EXPECT_EQ(fit_banner_value(forty), std::string(31, 'x') + "...");
  std::string wide;
  for (int i = 0; i < 20; ++i) wide += "\xe2\x82\xac";  // 20 three-byte characters
  std::string ten;
  for (int i = 0; i < 10; ++i) ten += "\xe2\x82\xac";
  EXPECT_EQ(fit_banner_value(wide), ten + "...");
  // 34 bytes of 2-byte characters pad by characters: 17 chars + 17 spaces.
  std::string two;
  for (int i = 0; i < 17; ++i) two += "\xc3\xa9";
  EXPECT_EQ(fit_banner_value(two), two + std::string(17, ' '));
}

TEST(Errors, ReportCarriesCauses) {
  EngineError e("disk full");
  auto outer = std::move(e).context("failed to open db");
  EXPECT_EQ(outer.report(), "failed to open db\n\nCaused by:\n    disk full");
  EXPECT_EQ(EngineError("plain").report(), "plain");
}

TEST(Status, HumanSizes) {
  EXPECT_EQ(human_size(0), "0 B");
  EXPECT_EQ(human_size(1023), "1023 B");
  EXPECT_EQ(human_size(1024), "1.0 KB");
  EXPECT_EQ(human_size(1048576), "1.0 MB");
  EXPECT_EQ(human_size(1073741824), "1.0 GB");
}
