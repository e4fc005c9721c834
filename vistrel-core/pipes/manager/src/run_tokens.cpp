#include "vistrel/pipes/run_tokens.hpp"

#include <array>

#include <fmt/format.h>

#include "vistrel/agents/files.hpp"
#include "vistrel/core/utf8.hpp"
#include "vistrel/pipes/permissions.hpp"
#include "vistrel/runtime/log.hpp"
#include "vistrel/runtime/task.hpp"
#include "vistrel/vault/aead.hpp"

namespace vistrel::pipes {
namespace {

constexpr std::string_view kTarget = "vistrel_core::pipes";

void warn_on_failure(const std::expected<void, agents::AgentError>& r, std::string_view what) {
  if (!r) log::warn(kTarget, "failed to install {}: {}", what, r.error().to_string());
}

}  // namespace

std::string make_pipe_token() {
  std::array<std::uint8_t, 16> bytes{};
  vault::random_bytes(bytes);
  std::string token = "vl_pipe_";
  token.reserve(8 + 32);
  for (auto b : bytes) token += fmt::format("{:02x}", b);
  return token;
}

boost::asio::awaitable<std::optional<std::string>> prepare_pipe_permissions(
    std::filesystem::path pipe_folder, PipeConfig config, std::shared_ptr<PermissionRegistry> registry,
    bool api_auth_on) {
  PipePermissions record = build_pipe_permissions(config.name, config.permissions, config.privacy_filter);
  const bool restricted = restricts(record);
  warn_on_failure(agents::write_permissions_extension(pipe_folder, restricted), "permissions extension");
  warn_on_failure(agents::write_context_pruning_extension(pipe_folder), "context-pruning extension");
  warn_on_failure(agents::write_orphan_guard_extension(pipe_folder), "orphan-guard extension");
  warn_on_failure(agents::write_sub_agent_extension(pipe_folder, config.subagent), "sub-agent extension");
  warn_on_failure(agents::install_pipe_skills(pipe_folder), "filtered skills");

  record.pipe_dir = core::utf8_lossy(pipe_folder.string());
  std::string token = make_pipe_token();
  record.pipe_token = token;
  if (registry) co_await registry->register_token(token, record);
  if (restricted && !api_auth_on)
    log::warn(kTarget, "pipe '{}': API auth is off, its permissions are advisory", config.name);
  if (auto err = write_pipe_permissions_file(pipe_folder, record)) {
    log::warn(kTarget, "failed to write permissions file: {}", err->to_string());
  }
  co_return token;
}

void release_pipe_token(std::shared_ptr<PermissionRegistry> registry, std::optional<std::string> token) {
  if (!registry || !token) return;
  auto task = [](std::shared_ptr<PermissionRegistry> r, std::string t) -> boost::asio::awaitable<void> {
    co_await r->release(std::move(t));
  };
  runtime::spawn("release-pipe-token", task(std::move(registry), std::move(*token))).detach();
}

}  // namespace vistrel::pipes
