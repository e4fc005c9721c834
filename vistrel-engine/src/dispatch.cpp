// Command-line parse and dispatch. The entry is the one place that ends the process for the
// parser's own outcomes (help, version, usage errors).
#include <cstdio>
#include <cstdlib>
#include <variant>

#include <fmt/format.h>

#include "vistrel/engine/cli/parse.hpp"
#include "vistrel/engine/entry.hpp"
#include "vistrel/engine/logging.hpp"

#include "status_command.hpp"

namespace vistrel::engine {

EngineResult run_status_command(const cli::StatusArgs& status) {
  auto dir = prepare_data_dir(status.data_dir);
  if (!dir) return std::unexpected(EngineError(dir.error().message()));
  auto guard = init_logging(*dir, /*debug=*/false, /*telemetry_disabled=*/true, /*file_logging=*/true);
  if (!guard) return std::unexpected(EngineError(guard.error().message));
  return run_status(status);
}

boost::asio::awaitable<EngineResult> run_engine_cli(std::vector<std::string> args, CommandDispatch dispatch) {
  raise_fd_limit(parse_fd_limit_target(std::getenv("VISTREL_FD_LIMIT")), FdLimitOps::system(), stderr);

  auto outcome = cli::parse_command_line(args);
  if (auto* exit = std::get_if<cli::Exit>(&outcome)) {
    std::fputs(exit->stdout_text.c_str(), stdout);
    std::fputs(exit->stderr_text.c_str(), stderr);
    std::fflush(stdout);
    std::fflush(stderr);
    std::exit(exit->code);
  }
  auto parsed = std::move(std::get<cli::Parsed>(outcome));
  auto result = co_await dispatch(std::move(parsed));
  co_return result;
}

}  // namespace vistrel::engine
