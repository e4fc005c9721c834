// Command-line parse and dispatch. The grammar grows here as the sub-commands land.
#include <CLI/CLI.hpp>
#include <fmt/format.h>

#include <cstdio>

#include "status_command.hpp"
#include "vistrel/engine/entry.hpp"
#include "vistrel/engine/logging.hpp"

namespace vistrel::engine {
namespace {

constexpr const char* kAbout = "vistrel: power AI by everything you've seen, said or heard";

// CLI11 reports help/version through exceptions; they stay inside this file.
struct ParserExit {
  int status;
};

}  // namespace

boost::asio::awaitable<EngineResult> run_engine_cli(std::vector<std::string> args) {
  raise_fd_limit(parse_fd_limit_target(std::getenv("VISTREL_FD_LIMIT")), FdLimitOps::system(), stderr);

  CLI::App app{kAbout, "vistrel"};
  app.set_version_flag("-V,--version", std::string("vistrel ") + std::string(kProgramVersion));
  app.require_subcommand(1);

  StatusArgs status_args;
  auto* status = app.add_subcommand("status", "Show engine status and recorded data");
  status->add_option("--data-dir", status_args.data_dir, "Data directory");
  status->add_option("--port", status_args.port, "Port to check for running server")->capture_default_str();
  status->add_flag("--json", status_args.json, "Output as JSON");

  if (args.size() <= 1) {
    std::fputs(app.help().c_str(), stderr);
    std::exit(2);
  }
  std::vector<std::string> rest(args.rbegin(), args.rend() - 1);
  try {
    app.parse(rest);
  } catch (const CLI::CallForHelp& e) {
    std::exit(app.exit(e));
  } catch (const CLI::CallForAllHelp& e) {
    std::exit(app.exit(e));
  } catch (const CLI::CallForVersion& e) {
    std::exit(app.exit(e));
  } catch (const CLI::ParseError& e) {
    app.exit(e);
    std::exit(2);
  }

  if (status->parsed()) {
    auto dir = prepare_data_dir(status_args.data_dir);
    if (!dir) co_return std::unexpected(EngineError(dir.error().message()));
    auto guard = init_logging(*dir, /*debug=*/false, /*telemetry_disabled=*/true, /*file_logging=*/true);
    if (!guard) co_return std::unexpected(EngineError(guard.error().message));
    co_return run_status(status_args);
  }
  co_return std::unexpected(EngineError("unknown sub-command"));
}

}  // namespace vistrel::engine
