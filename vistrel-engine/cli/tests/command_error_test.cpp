// The context lines of the database commands, each over the failure it wraps.
#include "vistrel/engine/cli/command_error.hpp"

#include <expected>
#include <system_error>

#include <gtest/gtest.h>

#include "vistrel/testing/matchers.hpp"

using vistrel::testing::IsOk;

namespace cli = vistrel::engine::cli;
namespace fs = std::filesystem;

namespace {
// A component error as the layers below report one: its display text carries its context.
enum class StepKind { io };
std::string_view kind_name(StepKind) { return "io"; }
struct StepError {
  StepKind kind = StepKind::io;
  std::string context;
  std::string message;
  std::string to_string() const { return context.empty() ? message : context + ": " + message; }
};
static_assert(vistrel::runtime::ComponentError<StepError>);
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

  std::expected<int, StepError> inner = std::unexpected(StepError{StepKind::io, "", "disk I/O error"});
  auto opened = cli::open_db_context(inner, "/x/db.sqlite");
  ASSERT_FALSE(opened);
  // A second context keeps the whole chain under it, outermost first.
  auto outer = cli::read_folder_context(std::expected<int, cli::CommandError>(std::unexpected(opened.error())), "/x");
  ASSERT_FALSE(outer);
  EXPECT_EQ(outer.error().message, "failed to read /x");
  EXPECT_EQ(outer.error().causes, (std::vector<std::string>{"failed to open /x/db.sqlite", "disk I/O error"}));
}

TEST(DbCommandContext, CausesKeepEachErrorsWholeText) {
  struct Case {
    std::vector<std::string> chain;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      // The context of a component error stays in its cause line.
      {cli::cause_chain(StepError{StepKind::io, "step", "disk I/O error"}), {"step: disk I/O error"}},
      {cli::cause_chain(std::string("plain text")), {"plain text"}},
      {cli::cause_chain(cli::CommandError("outer", {"middle", "inner"})), {"outer", "middle", "inner"}},
  };
  for (const auto& c : cases) EXPECT_EQ(c.chain, c.want);

  // One record for the engine and the commands, printed the same way.
  vistrel::engine::EngineError e = cli::CommandError("failed", {"first", "second"});
  EXPECT_EQ(e.report(), "failed\n\nCaused by:\n    0: first\n    1: second");
  EXPECT_EQ(std::move(e).context("top").report(), "top\n\nCaused by:\n    0: failed\n    1: first\n    2: second");
}
