// The context lines of the database commands, each over the failure it wraps.
#include <gtest/gtest.h>

#include <expected>
#include <system_error>

#include "vistrel/engine/cli/command_error.hpp"
#include "vistrel/testing/matchers.hpp"

using vistrel::testing::IsOk;

namespace cli = vistrel::engine::cli;
namespace fs = std::filesystem;

namespace {
struct StepError {
  std::string message;
};
}  // namespace

TEST(DbCommandContext, ContextTextsOverTheirCauses) {
  const fs::path db = "/data/db.sqlite";
  const std::error_code enoent = std::make_error_code(std::errc::no_such_file_or_directory);
  using R = std::expected<void, std::error_code>;
  const R failed = std::unexpected(enoent);

  struct Case {
    std::expected<void, cli::CommandError> result;
    std::string message;
  };
  const Case cases[] = {
      {cli::snapshot_context(failed, db, "/data/db.sqlite.pre-recover-1"),
       "failed to snapshot /data/db.sqlite to /data/db.sqlite.pre-recover-1"},
      {cli::recover_pipeline_context(failed), "`.recover` pipeline failed — original db.sqlite untouched"},
      {cli::rename_aside_context(failed, db), "failed to rename /data/db.sqlite aside"},
      {cli::install_recovered_context(failed, db), "failed to install recovered db at /data/db.sqlite"},
      {cli::read_folder_context(failed, "/data"), "failed to read /data"},
      {cli::open_db_context(failed, db), "failed to open /data/db.sqlite"},
  };
  for (const auto& c : cases) {
    ASSERT_FALSE(c.result);
    EXPECT_EQ(c.result.error().message, c.message);
    // The cause is the operating system's own text.
    EXPECT_EQ(c.result.error().causes, std::vector<std::string>{enoent.message()});
  }
}

TEST(DbCommandContext, SuccessPassesThroughAndChainsGrow) {
  std::expected<int, std::string> ok = 7;
  auto passed = cli::open_db_context(ok, "/x/db.sqlite");
  ASSERT_THAT(passed, IsOk());
  EXPECT_EQ(*passed, 7);

  std::expected<int, StepError> inner = std::unexpected(StepError{"disk I/O error"});
  auto opened = cli::open_db_context(inner, "/x/db.sqlite");
  ASSERT_FALSE(opened);
  // A second context keeps the whole chain under it, outermost first.
  auto outer = cli::read_folder_context(std::expected<int, cli::CommandError>(std::unexpected(opened.error())), "/x");
  ASSERT_FALSE(outer);
  EXPECT_EQ(outer.error().message, "failed to read /x");
  EXPECT_EQ(outer.error().causes, (std::vector<std::string>{"failed to open /x/db.sqlite", "disk I/O error"}));
}
