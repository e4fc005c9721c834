#pragma once
// The per-run credential of a pipe's agent: a fresh bearer token, registered with the HTTP
// layer's permission registry under the pipe's permission record before the agent starts, written
// with the record to the pipe folder's `.vistrel-permissions.json` (0600; the agent runtime hands
// the token to the agent as its only API key), and released when the run ends.
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "vistrel/pipes/permission_registry.hpp"
#include "vistrel/pipes/pipe_config.hpp"

namespace vistrel::pipes {

// "vl_pipe_" and 128 bits from the CSPRNG as 32 lower-case hex digits.
std::string make_pipe_token();

// Installs the agent's extensions and skills into the pipe folder (each failure a warning),
// builds the record, gives it the folder and a new token, registers it (when a registry is set)
// and writes the file. Returns the token; never fails. With API auth off a record that restricts
// anything is only advisory, and each run says so.
boost::asio::awaitable<std::optional<std::string>> prepare_pipe_permissions(
    std::filesystem::path pipe_folder, PipeConfig config, std::shared_ptr<PermissionRegistry> registry,
    bool api_auth_on = true);

// The end of a run: the token is released by a detached task; nothing without a token or registry.
void release_pipe_token(std::shared_ptr<PermissionRegistry> registry, std::optional<std::string> token);

}  // namespace vistrel::pipes
