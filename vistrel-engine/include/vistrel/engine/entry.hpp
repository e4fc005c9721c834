#pragma once
// Program entry: the prologue every command runs, the data folder, small banner helper.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "vistrel/engine/cli/command_error.hpp"

namespace vistrel::engine {

using EngineResult = std::expected<void, EngineError>;

inline constexpr std::uint64_t kDefaultFdLimit = 8192;

// VISTREL_FD_LIMIT as a decimal u64 with one optional leading "+"; anything else gives 8192.
std::uint64_t parse_fd_limit_target(const char* value);

// The open-file limit as the platform reports it; injectable for tests.
struct FdLimits {
  std::uint64_t soft = 0;
  std::uint64_t hard = 0;
};
struct FdLimitOps {
  std::function<std::optional<FdLimits>()> get;
  std::function<bool(FdLimits)> set;
  static FdLimitOps system();
};

// Raises the soft limit towards `target` (never above the hard limit), writing the
// warnings and the success line to `err`.
void raise_fd_limit(std::uint64_t target, const FdLimitOps& ops, std::FILE* err);

// Creates the data folder (given text, else the default) and its ".metadata_never_index" marker.
std::expected<std::filesystem::path, std::error_code> prepare_data_dir(const std::optional<std::string>& dir);

// Fits a value into the 34-column cell of the start-up banner.
std::string fit_banner_value(std::string_view text);

// "vistrel-engine@0.4.15"
const std::string& engine_version_string();
inline constexpr std::string_view kProgramName = "vistrel-engine";
inline constexpr std::string_view kProgramVersion = "0.4.15";

}  // namespace vistrel::engine

namespace vistrel::engine::cli {
struct Parsed;
struct StatusArgs;
}  // namespace vistrel::engine::cli

namespace vistrel::engine {

// Runs the chosen sub-command's body (the program's dispatch table).
using CommandDispatch = std::function<boost::asio::awaitable<EngineResult>(cli::Parsed)>;

// The async main body: prologue, parse (the parser's own outcomes end the process), dispatch.
boost::asio::awaitable<EngineResult> run_engine_cli(std::vector<std::string> args, CommandDispatch dispatch);

// `status`: data folder, logging (debug off, telemetry off, file logging on), then the body.
EngineResult run_status_command(const cli::StatusArgs& args);

// The process entry: builds the runtime, runs the main body, maps its result to an exit status.
int engine_main(int argc, char** argv, CommandDispatch dispatch);

}  // namespace vistrel::engine
