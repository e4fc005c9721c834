#include "vistrel/connect/mcp/registry.hpp"

#include <cerrno>
#include <system_error>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "vistrel/core/atomic_file.hpp"
#include "vistrel/core/http_client.hpp"
#include "vistrel/engine/api/body.hpp"
#include "vistrel/runtime/cancellation.hpp"
#include "vistrel/runtime/log.hpp"
#include "vistrel/runtime/semaphore.hpp"
#include "vistrel/runtime/task.hpp"
#include "vistrel/secrets/secret_store.hpp"

#include "common.hpp"
#include "live_child.hpp"
#include "url.hpp"

namespace vistrel::connect {

using detail::err;

namespace fs = std::filesystem;
namespace api = engine::api;

namespace {

constexpr std::string_view kTarget = "vistrel_connect::mcp";

// "<dir>/mcp_servers.json" with "json" replaced by `ext`.
fs::path sibling(const fs::path& file, std::string_view ext) {
  fs::path p = file;
  p.replace_extension(std::string(".") + std::string(ext));
  return p;
}

// Parses the file's text; on failure moves the file aside and says so.
std::expected<std::vector<McpServerConfig>, McpError> parse_or_quarantine(const fs::path& path, std::string_view text) {
  auto parsed = api::read_mcp_servers_file(text);
  if (parsed) return std::move(parsed->servers);
  const std::string reason = parsed.error().to_string();
  std::int64_t secs = mcp_unix_now();
  if (secs < 0) secs = 0;
  fs::path quarantine = sibling(path, fmt::format("json.broken-{}", secs));
  log::error(kTarget, "[mcp-store] corrupt JSON in {} ({}); quarantining to {}", path.string(), reason,
             quarantine.string());
  std::error_code ec;
  fs::rename(path, quarantine, ec);  // a failed rename changes nothing of the answer
  return std::unexpected(
      err(McpErrorKind::corrupt, fmt::format("mcp_servers.json is corrupt (quarantined): {}", reason)));
}

std::expected<std::vector<McpServerConfig>, McpError> load_blocking(const fs::path& path) {
  auto read = core::read_whole_file(path);
  if (read.error) {
    if (read.error == std::errc::no_such_file_or_directory) return std::vector<McpServerConfig>{};
    return std::unexpected(
        err(McpErrorKind::io, fmt::format("failed to read mcp_servers.json: {}", read.error.message())));
  }
  return parse_or_quarantine(path, read.bytes);
}

std::optional<std::string> save_blocking(const fs::path& path, const std::string& text) {
  std::error_code ec;
  fs::create_directories(path.parent_path(), ec);
  if (ec) return ec.message();
  if (auto failed = core::write_file_atomic(path, text)) return failed->code.message();
  return std::nullopt;
}

McpHeaderList headers_from_json(const nlohmann::json& value, bool& ok) {
  McpHeaderList out;
  ok = value.is_array();
  if (!ok) return out;
  for (const auto& h : value) {
    if (!h.is_object() || !h.contains("name") || !h["name"].is_string()) {
      ok = false;
      return {};
    }
    McpHeader header{h["name"].get<std::string>(), ""};
    if (h.contains("value")) {
      if (!h["value"].is_string()) {
        ok = false;
        return {};
      }
      header.value = h["value"].get<std::string>();
    }
    out.push_back(std::move(header));
  }
  return out;
}

nlohmann::json headers_to_json(const McpHeaderList& headers) {
  nlohmann::json arr = nlohmann::json::array();
  for (const auto& h : headers) {
    nlohmann::json o = {{"name", h.name}};
    if (!h.value.empty()) o["value"] = h.value;
    arr.push_back(std::move(o));
  }
  return arr;
}

}  // namespace

std::string_view kind_name(McpErrorKind kind) {
  switch (kind) {
    case McpErrorKind::invalid:
      return "invalid";
    case McpErrorKind::io:
      return "io";
    case McpErrorKind::corrupt:
      return "corrupt";
    case McpErrorKind::secret_store:
      return "secret_store";
    case McpErrorKind::not_found:
      return "not_found";
    case McpErrorKind::unreachable:
      return "unreachable";
    case McpErrorKind::protocol:
      return "protocol";
    case McpErrorKind::oauth:
      return "oauth";
    case McpErrorKind::server_mismatch:
      return "server_mismatch";
  }
  return "unknown";
}

// ---- the registry object ----

std::shared_ptr<core::HttpClient> make_mcp_http_client() {
  core::HttpClientOptions o;
  o.timeout = std::chrono::duration_cast<std::chrono::milliseconds>(kMcpRequestTimeout);
  return core::curl_http_client(std::move(o));
}

McpRegistry::McpRegistry(Options options)
    : data_dir_(std::move(options.data_dir)),
      http_(options.http ? std::move(options.http) : make_mcp_http_client()),
      secrets_(std::move(options.secrets)),
      save_lock_(options.save_lock ? std::move(options.save_lock) : std::make_shared<runtime::Semaphore>(1)) {}

McpRegistry::~McpRegistry() = default;

std::shared_ptr<secrets::SecretStore> McpRegistry::secrets() const { return secrets_ ? secrets_() : nullptr; }

std::shared_ptr<runtime::Semaphore> McpRegistry::call_lock(const std::string& id) {
  std::lock_guard lock(mutex_);
  auto& slot = call_locks_[id];
  if (!slot) slot = std::make_shared<runtime::Semaphore>(1);
  return slot;
}

std::shared_ptr<runtime::Semaphore> McpRegistry::refresh_lock(const std::string& id) {
  std::lock_guard lock(mutex_);
  auto& slot = refresh_locks_[id];
  if (!slot) slot = std::make_shared<runtime::Semaphore>(1);
  return slot;
}

void McpRegistry::track(const std::shared_ptr<LiveStdioChild>& child) {
  std::lock_guard lock(mutex_);
  live_[child.get()] = child;
}

void McpRegistry::untrack(const LiveStdioChild* child) {
  std::lock_guard lock(mutex_);
  live_.erase(child);
}

std::size_t McpRegistry::live_stdio_count() const {
  std::lock_guard lock(mutex_);
  std::size_t n = 0;
  for (const auto& [_, weak] : live_)
    if (auto c = weak.lock()) {
      std::lock_guard l(c->mutex);
      if (c->child) ++n;
    }
  return n;
}

std::size_t McpRegistry::stop_stdio_servers() {
  std::vector<std::shared_ptr<LiveStdioChild>> all;
  {
    std::lock_guard lock(mutex_);
    for (const auto& [_, weak] : live_)
      if (auto c = weak.lock()) all.push_back(std::move(c));
  }
  std::size_t n = 0;
  for (auto& c : all)
    if (c->end()) ++n;
  return n;
}

// ---- keys and time ----

std::string mcp_headers_key(std::string_view id) { return fmt::format("mcp:{}", id); }
std::string mcp_token_key(std::string_view id) { return fmt::format("mcp-oauth:{}", id); }
std::string mcp_pending_key(std::string_view state) { return fmt::format("mcp-oauth-pending:{}", state); }

std::int64_t mcp_unix_now() {
  auto rt = runtime::Handle::current();
  auto t = rt ? rt->clock().system_now() : std::chrono::system_clock::now();
  return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}

// ---- the file ----

std::string mcp_servers_file_text(const std::vector<McpServerConfig>& servers) {
  std::string compact;
  compact.reserve(128);
  api::write_json(compact, api::McpServersFile{servers});
  // Our writer's output always parses; indented as two spaces per level.
  return nlohmann::ordered_json::parse(compact).dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

McpResult<std::vector<McpServerConfig>> load_mcp_servers(fs::path data_dir) {
  const fs::path path = data_dir / kMcpServersFile;
  auto job = [&path] { return load_blocking(path); };
  co_return co_await runtime::spawn_blocking(std::move(job));
}

McpResult<void> save_mcp_servers(fs::path data_dir, std::vector<McpServerConfig> servers) {
  const fs::path path = data_dir / kMcpServersFile;
  const std::string text = mcp_servers_file_text(servers);
  std::optional<std::string> failed;
  try {
    auto job = [&path, &text] { return save_blocking(path, text); };
    failed = co_await runtime::spawn_blocking(std::move(job));
  } catch (const std::exception& e) {
    if (runtime::is_cancellation(std::current_exception())) throw;
    co_return std::unexpected(err(McpErrorKind::io, fmt::format("save_file task panicked: {}", e.what())));
  }
  if (failed) co_return std::unexpected(err(McpErrorKind::io, *failed));
  co_return std::expected<void, McpError>{};
}

McpResult<void> update_mcp_servers(McpRegistryPtr registry, McpServersChange change) {
  auto permit = co_await registry->save_lock().acquire();
  if (!permit) co_return std::unexpected(err(McpErrorKind::io, permit.error().to_string()));
  const fs::path path = registry->file_path();
  {
    auto mkdir = [&path] {
      std::error_code ec;
      fs::create_directories(path.parent_path(), ec);
      return ec;
    };
    if (auto ec = co_await runtime::spawn_blocking(std::move(mkdir)))
      co_return std::unexpected(err(McpErrorKind::io, ec.message()));
  }
  std::optional<McpError> failure;
  core::FileChange edit = [&](std::optional<std::string> current) -> std::optional<std::string> {
    std::vector<McpServerConfig> servers;
    if (current) {
      auto parsed = parse_or_quarantine(path, *current);
      if (!parsed) {
        failure = std::move(parsed.error());
        return std::nullopt;
      }
      servers = std::move(*parsed);
    }
    auto changed = change(servers);
    if (!changed) {
      failure = std::move(changed.error());
      return std::nullopt;
    }
    if (!*changed) return std::nullopt;
    return mcp_servers_file_text(servers);
  };
  auto written = co_await core::update_file_locked(path, std::move(edit));
  if (failure) co_return std::unexpected(std::move(*failure));
  if (written) co_return std::unexpected(err(McpErrorKind::io, written->code.message()));
  co_return std::expected<void, McpError>{};
}

McpResult<std::optional<McpServerConfig>> get_mcp_server(McpRegistryPtr registry, std::string id) {
  auto servers = co_await load_mcp_servers(registry->data_dir());
  if (!servers) co_return std::unexpected(std::move(servers.error()));
  for (auto& s : *servers)
    if (s.id == id) co_return std::optional<McpServerConfig>(std::move(s));
  co_return std::optional<McpServerConfig>{};
}

McpResult<McpServerConfig> upsert_mcp_server(McpRegistryPtr registry, McpServerConfig config,
                                             std::optional<McpHeaderList> headers) {
  if (auto valid = validate_mcp_server_config(config); !valid) co_return std::unexpected(std::move(valid.error()));
  McpServersChange change = [&config](std::vector<McpServerConfig>& servers) -> std::expected<bool, McpError> {
    for (auto& s : servers)
      if (s.id == config.id) {
        s = config;
        return true;
      }
    servers.push_back(config);
    return true;
  };
  if (auto saved = co_await update_mcp_servers(registry, std::move(change)); !saved)
    co_return std::unexpected(std::move(saved.error()));
  if (!headers) co_return config;
  auto store = registry->secrets();
  if (!store)
    co_return std::unexpected(
        err(McpErrorKind::secret_store, "secret store unavailable — cannot persist MCP header values"));
  if (!headers->empty()) {
    auto set = co_await store->set_json(mcp_headers_key(config.id), headers_to_json(*headers));
    if (!set) co_return std::unexpected(err(McpErrorKind::secret_store, set.error().to_string()));
  } else {
    auto erased = co_await store->erase(mcp_headers_key(config.id));
    if (!erased) co_return std::unexpected(err(McpErrorKind::secret_store, erased.error().to_string()));
  }
  co_return config;
}

boost::asio::awaitable<McpHeaderList> mcp_header_values(McpRegistryPtr registry, std::string id) {
  auto server = co_await get_mcp_server(registry, id);
  if (!server || !*server) co_return McpHeaderList{};
  co_return co_await mcp_server_header_values(registry, std::move(**server));
}

boost::asio::awaitable<McpHeaderList> mcp_server_header_values(McpRegistryPtr registry, McpServerConfig server) {
  const std::string& id = server.id;
  auto store = registry->secrets();
  if (!store) co_return McpHeaderList{};
  auto stored = co_await store->get_json(mcp_headers_key(id));
  if (!stored) {
    log::warn(kTarget, "[mcp-store] failed to read headers for '{}': {}", id, stored.error().to_string());
    co_return McpHeaderList{};
  }
  if (!*stored) co_return McpHeaderList{};
  bool ok = false;
  McpHeaderList values = headers_from_json(**stored, ok);
  if (!ok) {
    log::warn(kTarget, "[mcp-store] failed to read headers for '{}': {}", id, "failed to deserialize JSON secret");
    co_return McpHeaderList{};
  }
  McpHeaderList out;
  for (const auto& name : server.header_names) {
    auto it = std::find_if(values.begin(), values.end(), [&](const McpHeader& h) { return h.name == name; });
    if (it == values.end()) {
      log::warn(kTarget, "[mcp-store] no stored secret for header '{}' on server '{}'", name, id);
      continue;
    }
    out.push_back(*it);
  }
  co_return out;
}

// ---- checks ----

std::expected<void, McpError> validate_mcp_http_url(std::string_view url) {
  auto parsed = mcp_url::parse(url);
  if (!parsed) return std::unexpected(err(McpErrorKind::invalid, parsed.error()));
  if (parsed->scheme != "http" && parsed->scheme != "https")
    return std::unexpected(
        err(McpErrorKind::invalid,
            fmt::format("unsupported MCP transport: {} (only http/https supported)", parsed->scheme)));
  return {};
}

std::expected<void, McpError> validate_mcp_server_config(const McpServerConfig& config) {
  if (config.transport == McpTransport::stdio) {
    if (trim_unicode_space(config.command.value_or("")).empty())
      return std::unexpected(err(McpErrorKind::invalid, "stdio MCP server requires a non-empty command"));
    return {};
  }
  if (auto ok = validate_mcp_http_url(config.url); !ok) return ok;
  if (config.oauth) {
    if (!trim_unicode_space(config.oauth->auth_url).empty())
      if (auto ok = validate_mcp_http_url(config.oauth->auth_url); !ok) return ok;
    if (!trim_unicode_space(config.oauth->token_url).empty())
      if (auto ok = validate_mcp_http_url(config.oauth->token_url); !ok) return ok;
  }
  return {};
}

}  // namespace vistrel::connect
