#pragma once
// Background tasks of `record` that nothing waits for: the update check and the local retention
// set-up. Both use the shared HTTP client on the blocking pool.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "vistrel/core/env_reader.hpp"
#include "vistrel/core/http_client.hpp"

namespace vistrel::engine::record {

struct UpdateCheckDeps {
  core::EnvReader env = core::process_env_reader();
  std::shared_ptr<core::HttpClient> client;  // null: the shared client
  // Base address of the package registry; empty (the build default): no check at all.
  std::string registry;
  std::function<void(std::string_view)> write_stderr;  // null: standard error
  bool colour = false;
};

// The registry base address this build was configured with (empty by default).
std::string_view default_update_registry();

// GET <registry>/vistrel/latest once (3 s); prints a hint when its "version" text differs from
// the running version. Silent on every failure.
boost::asio::awaitable<void> update_check_task(UpdateCheckDeps deps);

struct RetentionTaskArgs {
  std::uint32_t retention_days = 14;
  std::uint16_t port = 3030;
  bool full_delete = false;            // --retention-mode all
  std::optional<std::string> api_key;  // sent as a bearer token when the API wants one
  std::shared_ptr<core::HttpClient> client;
};

// After 5 s, POSTs {"enabled":true,"retention_days":N,"mode":"media"|"all"} to the engine's own
// "/retention/configure". Days 0: one info line, no request.
boost::asio::awaitable<void> local_retention_task(RetentionTaskArgs args);

}  // namespace vistrel::engine::record
