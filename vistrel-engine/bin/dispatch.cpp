// One row per sub-command, in the parser's declaration order.
#include "dispatch.hpp"

#include <array>
#include <string_view>
#include <variant>

#include <fmt/format.h>

#include "vistrel/engine/record/record.hpp"

namespace vistrel::engine {
namespace {

enum class Prepare { nothing, data_dir, default_data_dir };
enum class Body { record, status, unbuilt };

struct Row {
  std::string_view name;
  Prepare prepare;
  Body body;
};

constexpr std::array<Row, 21> kRows{{
    {"record", Prepare::data_dir, Body::record},
    {"status", Prepare::data_dir, Body::status},  // with logging: run_status_command
    {"search", Prepare::nothing, Body::unbuilt},
    {"team", Prepare::nothing, Body::unbuilt},
    {"pipe", Prepare::nothing, Body::unbuilt},
    {"audio", Prepare::nothing, Body::unbuilt},
    {"vision", Prepare::nothing, Body::unbuilt},
    {"sync", Prepare::nothing, Body::unbuilt},
    {"mcp", Prepare::default_data_dir, Body::unbuilt},
    {"connection", Prepare::nothing, Body::unbuilt},
    {"vault", Prepare::nothing, Body::unbuilt},
    {"install", Prepare::nothing, Body::unbuilt},
    {"login", Prepare::nothing, Body::unbuilt},
    {"logout", Prepare::nothing, Body::unbuilt},
    {"whoami", Prepare::nothing, Body::unbuilt},
    {"survey", Prepare::nothing, Body::unbuilt},
    {"doctor", Prepare::nothing, Body::unbuilt},
    {"auth", Prepare::nothing, Body::unbuilt},
    {"db", Prepare::nothing, Body::unbuilt},
    {"backup", Prepare::nothing, Body::unbuilt},
    {"export", Prepare::nothing, Body::unbuilt},
}};

}  // namespace

boost::asio::awaitable<EngineResult> dispatch_command(cli::Parsed parsed) {
  const auto& row = kRows.at(parsed.cli.command.index());
  switch (row.body) {
    case Body::record: {
      auto& args = std::get<cli::RecordArgs>(parsed.cli.command);
      auto dir = prepare_data_dir(args.data_dir);
      if (!dir) co_return std::unexpected(EngineError(dir.error().message()));
      auto result = co_await record::run_record(std::move(args), parsed.explicit_flags, *dir);
      co_return result;
    }
    case Body::status:
      co_return run_status_command(std::get<cli::StatusArgs>(parsed.cli.command));
    case Body::unbuilt:
      break;
  }
  if (row.prepare == Prepare::default_data_dir) {
    auto dir = prepare_data_dir(std::nullopt);
    if (!dir) co_return std::unexpected(EngineError(dir.error().message()));
  }
  co_return std::unexpected(EngineError(fmt::format("the `{}` command is not available in this build yet", row.name)));
}

}  // namespace vistrel::engine
