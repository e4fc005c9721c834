#pragma once
// The /pipes routes over the process's one PipeManager (the router's state): list, read, install,
// delete, enable, configure, stop, favourites and the recorded executions and run logs of a pipe.
// Failures answer the `{"error": message}` body with the status of the error's kind.
#include <cstdint>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "vistrel/engine/server/api_router.hpp"
#include "vistrel/pipes/execution_store.hpp"
#include "vistrel/pipes/manager.hpp"
#include "vistrel/pipes/registry_error.hpp"

namespace vistrel::engine::pipes_api {

// Registers the handlers under the route table's keys of the /pipes rows they serve.
void add_pipes_handlers(server::HandlerRegistry& handlers);

// 400 bad name or value, 404 not found, 409 conflict, 413 too large, 502 upstream, 503 an agent
// not there, 500 the file system.
std::uint16_t status_of(pipes::PipeRegistryErrorKind kind) noexcept;

// One execution row as the routes show it (members written in ascending order by the caller).
nlohmann::ordered_json pipe_execution_value(const pipes::PipeExecution& execution);

// Each status's value with its executions under "recent_executions", in input order.
std::vector<nlohmann::ordered_json> pipes_with_recent_executions(
    std::vector<std::pair<pipes::PipeStatus, std::vector<pipes::PipeExecution>>> pipes);

}  // namespace vistrel::engine::pipes_api
