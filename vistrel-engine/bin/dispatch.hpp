#pragma once
#include <boost/asio/awaitable.hpp>

#include "vistrel/engine/cli/parse.hpp"
#include "vistrel/engine/entry.hpp"

namespace vistrel::engine {
// The program's table: what each sub-command prepares, then its body.
boost::asio::awaitable<EngineResult> dispatch_command(cli::Parsed parsed);
}  // namespace vistrel::engine
