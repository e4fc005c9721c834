#include "vistrel/connect/oauth/tokens.hpp"

#include <algorithm>
#include <chrono>
#include <functional>
#include <limits>
#include <map>
#include <mutex>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "vistrel/connect/oauth/testing.hpp"
#include "vistrel/connections/sync_files.hpp"
#include "vistrel/core/atomic_file.hpp"
#include "vistrel/core/http_client.hpp"
#include "vistrel/core/json_parse.hpp"
#include "vistrel/core/json_writer.hpp"
#include "vistrel/core/paths.hpp"
#include "vistrel/core/utf8.hpp"
#include "vistrel/runtime/log.hpp"
#include "vistrel/runtime/semaphore.hpp"
#include "vistrel/runtime/task.hpp"
#include "vistrel/secrets/secret_store.hpp"

#ifndef VISTREL_OAUTH_EXCHANGE_BASE_URL
#define VISTREL_OAUTH_EXCHANGE_BASE_URL ""
#endif

namespace vistrel::connect {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
constexpr std::string_view kTarget = "vistrel_connect::oauth";
constexpr std::string_view kFileSuffix = "-oauth.json";
constexpr std::size_t kMaxInstanceBytes = 200;
constexpr std::uint64_t kExpiryMarginSecs = 60;

// ---- build setting and test hooks ----
std::mutex g_hooks_mutex;
std::optional<std::string> g_base_url_override;
std::function<std::int64_t()> g_clock;

std::string exchange_base_url() {
  std::lock_guard lock(g_hooks_mutex);
  return g_base_url_override ? *g_base_url_override : std::string(VISTREL_OAUTH_EXCHANGE_BASE_URL);
}

std::int64_t now_secs() {
  {
    std::lock_guard lock(g_hooks_mutex);
    if (g_clock) return g_clock();
  }
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// ---- small helpers ----
OAuthError make_error(OAuthErrorKind kind, std::string message, std::optional<std::string> cause = {}) {
  return OAuthError{.kind = kind, .context = {}, .message = std::move(message), .cause = std::move(cause)};
}

// "name" with quotes, backslashes and control characters escaped.
std::string quote_name(std::string_view name) {
  std::string out = "\"";
  for (unsigned char c : core::utf8_lossy(name)) {
    if (c == '"' || c == '\\') {
      out.push_back('\\');
      out.push_back(static_cast<char>(c));
    } else if (c < 0x20 || c == 0x7f) {
      out += fmt::format("\\u{{{:x}}}", c);
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  return out + "\"";
}

// None, or Some("name").
std::string debug_instance(const OAuthInstance& instance) {
  return instance ? "Some(" + quote_name(*instance) + ")" : std::string("None");
}

std::string join(const std::vector<std::string>& items, std::string_view sep) {
  std::string out;
  for (const auto& item : items) {
    if (!out.empty()) out += sep;
    out += item;
  }
  return out;
}

std::optional<std::uint64_t> non_negative_integer(const json& record, std::string_view member) {
  if (!record.is_object()) return std::nullopt;
  auto it = record.find(member);
  if (it == record.end()) return std::nullopt;
  if (it->is_number_unsigned()) return it->get<std::uint64_t>();
  if (it->is_number_integer() && it->get<std::int64_t>() >= 0)
    return static_cast<std::uint64_t>(it->get<std::int64_t>());
  return std::nullopt;
}

std::optional<std::string> text_member(const json& record, std::string_view member) {
  if (!record.is_object()) return std::nullopt;
  auto it = record.find(member);
  if (it == record.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// More than 60 s left, or no expiry by time.
bool access_token_usable(const json& record) {
  const auto expires_at = non_negative_integer(record, "expires_at");
  if (!expires_at) return true;
  const auto now = static_cast<std::uint64_t>(std::max<std::int64_t>(now_secs(), 0));
  const std::uint64_t limit = *expires_at > kExpiryMarginSecs ? *expires_at - kExpiryMarginSecs : 0;
  return now < limit;
}

bool slot_is_valid(std::string_view id, const OAuthInstance& instance) {
  return is_valid_integration_id(id) && (!instance || is_valid_instance_name(*instance));
}

std::expected<void, OAuthError> check_slot(std::string_view id, const OAuthInstance& instance) {
  if (!is_valid_integration_id(id))
    return std::unexpected(
        make_error(OAuthErrorKind::invalid_name, fmt::format("invalid integration id: {}", quote_name(id))));
  if (instance && !is_valid_instance_name(*instance))
    return std::unexpected(
        make_error(OAuthErrorKind::invalid_name, fmt::format("invalid instance name: {}", quote_name(*instance))));
  return {};
}

// An error body goes into messages only when it cannot carry a token.
std::string shown_body(std::string_view body, std::string_view refresh_token) {
  const bool risky = body.find("access_token") != std::string_view::npos ||
                     body.find("refresh_token") != std::string_view::npos ||
                     (!refresh_token.empty() && body.find(refresh_token) != std::string_view::npos);
  return risky ? std::string("<body withheld>") : core::utf8_lossy(body);
}

// ---- single-flight refresh per slot ----
struct Flight {
  runtime::Semaphore gate{1};
  std::mutex mutex;
  std::uint64_t completed = 0;        // refreshes finished on this slot
  std::optional<std::string> result;  // what the last one gave
};

std::shared_ptr<Flight> flight_for(const std::string& key) {
  static std::mutex mutex;
  static std::map<std::string, std::shared_ptr<Flight>> table;
  std::lock_guard lock(mutex);
  auto& slot = table[key];
  if (!slot) slot = std::make_shared<Flight>();
  return slot;
}

// ---- the refresh itself (steps past the lookup) ----
struct RefreshSlot {
  std::string id;
  SecretStorePtr store;
  OAuthInstance resolved;
  fs::path data_dir;
};

boost::asio::awaitable<std::expected<core::HttpResponse, OAuthError>> send_exchange(
    std::shared_ptr<core::HttpClient> client, std::string url, std::string id, std::string refresh_token) {
  nlohmann::ordered_json body;
  body["grant_type"] = "refresh_token";
  body["integration_id"] = id;
  body["refresh_token"] = refresh_token;
  core::HttpRequest request;
  request.method = "POST";
  request.url = std::move(url);
  request.headers = {{"Content-Type", "application/json"}};
  request.body = core::to_json_text(body, core::JsonKeyOrder::as_stored);
  auto job = [&client, &request] { return client->send(request); };
  auto reply = co_await runtime::spawn_blocking(std::move(job));
  if (!reply)
    co_return std::unexpected(
        make_error(OAuthErrorKind::transport, reply.error().message,
                   reply.error().detail.empty() ? std::nullopt : std::optional<std::string>(reply.error().detail)));
  co_return std::move(*reply);
}

boost::asio::awaitable<std::expected<std::string, OAuthError>> refresh_slot(std::shared_ptr<core::HttpClient> client,
                                                                            const RefreshSlot& slot, json record) {
  const std::string& id = slot.id;
  auto refresh_token = text_member(record, "refresh_token");
  if (!refresh_token)
    co_return std::unexpected(make_error(OAuthErrorKind::not_found, fmt::format("no refresh_token stored for {}", id)));
  const std::string base = exchange_base_url();
  if (base.empty())
    co_return std::unexpected(
        make_error(OAuthErrorKind::not_configured, "token exchange endpoint is not configured in this build"));
  const std::string url = base + "/api/oauth/exchange";

  core::HttpResponse response;
  for (int attempt = 1;; ++attempt) {
    auto sent = co_await send_exchange(client, url, id, *refresh_token);
    if (!sent) co_return std::unexpected(std::move(sent.error()));
    response = std::move(*sent);
    if (response.status >= 200 && response.status <= 299) break;
    if (attempt == 1 && is_invalid_grant(response.status, response.body)) {
      auto reread = co_await read_stored_oauth_token(id, slot.store, slot.resolved);
      auto synced = reread ? text_member(*reread, "refresh_token") : std::nullopt;
      if (synced && *synced != *refresh_token) {
        log::info(kTarget,
                  "oauth refresh for {}(instance={}) hit invalid_grant; retrying with refresh token delivered by "
                  "cross-device sync",
                  id, debug_instance(slot.resolved));
        record = std::move(*reread);
        refresh_token = std::move(synced);
        continue;
      }
    }
    co_return std::unexpected(
        make_error(OAuthErrorKind::exchange,
                   fmt::format("oauth refresh for {} returned {}: {}", id, core::reason_phrase(response.status),
                               shown_body(response.body, *refresh_token))));
  }

  auto parsed = core::parse_json(response.body);
  if (!parsed)
    co_return std::unexpected(make_error(
        OAuthErrorKind::exchange, fmt::format("oauth refresh returned non-JSON body: {}: {}",
                                              parsed.error().to_string(), shown_body(response.body, *refresh_token))));
  const json reply(*parsed);
  json merged = merge_refresh_response(std::move(record), reply);
  const std::int64_t now = now_secs();
  if (auto expires_in = non_negative_integer(merged, "expires_in")) {
    const auto capped = std::min<std::uint64_t>(*expires_in, std::numeric_limits<std::int64_t>::max() - now);
    merged["expires_at"] = now + static_cast<std::int64_t>(capped);
  }
  merged["last_refreshed_at"] = now;

  // Generation: one above everything seen when the refresh token changed, else the stored one.
  const std::string key = connection_key(id, slot.resolved);
  auto current = co_await read_stored_oauth_token(id, slot.store, slot.resolved);
  std::optional<std::string> stored_refresh;
  std::uint64_t stored_gen = 0;
  if (current) {
    stored_refresh = text_member(*current, "refresh_token");
    stored_gen = non_negative_integer(*current, "vistrel_refresh_gen").value_or(0);
  }
  const std::uint64_t high = connections::oauth_gen_highwater_get(slot.data_dir, key);
  std::uint64_t gen = stored_gen;
  const auto merged_refresh = text_member(merged, "refresh_token");
  if (merged_refresh && merged_refresh != stored_refresh) {
    const std::uint64_t top = std::max(high, stored_gen);
    gen = top == std::numeric_limits<std::uint64_t>::max() ? top : top + 1;
  }
  merged["vistrel_refresh_gen"] = gen;
  co_await connections::oauth_gen_highwater_update(slot.data_dir, key, gen);

  auto path = oauth_token_file_path(id, slot.resolved);
  if (!path) co_return std::unexpected(std::move(path.error()));
  if (slot.store) {
    auto written = co_await slot.store->set_json(oauth_secret_key(id, slot.resolved), merged);
    if (!written)
      co_return std::unexpected(make_error(OAuthErrorKind::secret_store, "failed to write oauth token to SecretStore",
                                           written.error().to_string()));
    if (auto removed = remove_file_if_present(*path); !removed)
      log::warn(kTarget,
                "oauth: {} (instance={}) written to SecretStore but failed to remove stale plaintext at {}: {}", id,
                debug_instance(slot.resolved), path->string(), removed.error().to_string());
  } else {
    auto written = write_oauth_token_file(*path, merged);
    if (!written) co_return std::unexpected(std::move(written.error()));
  }
  co_await connections::connection_tombstone_clear(slot.data_dir, key);

  auto access = text_member(reply, "access_token");
  if (!access) co_return std::unexpected(make_error(OAuthErrorKind::exchange, "no access_token in refresh response"));
  co_return std::move(*access);
}

// The lookup, then one refresh per slot at a time; callers that waited while one ran take its result.
boost::asio::awaitable<std::expected<std::string, OAuthError>> refresh(std::shared_ptr<core::HttpClient> client,
                                                                       std::string id, SecretStorePtr store,
                                                                       OAuthInstance instance) {
  auto found = co_await lookup_oauth_token(id, store, instance);
  if (!found)
    co_return std::unexpected(make_error(OAuthErrorKind::not_found, fmt::format("no stored token for {}", id)));
  RefreshSlot slot{.id = id, .store = store, .resolved = found->instance, .data_dir = core::default_data_dir()};
  const std::string flight_key =
      fmt::format("{}\n{}\n{}", slot.data_dir.string(), reinterpret_cast<std::uintptr_t>(store.get()),
                  connection_key(id, slot.resolved));
  auto flight = flight_for(flight_key);
  std::uint64_t seen = 0;
  {
    std::lock_guard lock(flight->mutex);
    seen = flight->completed;
  }
  auto permit = co_await flight->gate.acquire();
  if (!permit) co_return std::unexpected(make_error(OAuthErrorKind::io, "refresh cancelled"));
  {
    std::lock_guard lock(flight->mutex);
    if (flight->completed != seen) {
      if (flight->result) co_return *flight->result;
      co_return std::unexpected(make_error(OAuthErrorKind::exchange, "the concurrent refresh of this slot failed"));
    }
  }
  // Another process may have refreshed the slot since the lookup.
  json record = std::move(found->record);
  auto fresh = co_await read_stored_oauth_token(id, store, slot.resolved);
  if (fresh) {
    if (auto token = text_member(*fresh, "access_token"); token && access_token_usable(*fresh)) co_return *token;
    record = std::move(*fresh);
  }
  auto result = co_await refresh_slot(client, slot, std::move(record));
  {
    std::lock_guard lock(flight->mutex);
    ++flight->completed;
    flight->result = result ? std::optional<std::string>(*result) : std::nullopt;
  }
  co_return result;
}

}  // namespace

// ---- errors ----
std::string_view kind_name(OAuthErrorKind kind) {
  switch (kind) {
    case OAuthErrorKind::invalid_name:
      return "invalid_name";
    case OAuthErrorKind::io:
      return "io";
    case OAuthErrorKind::secret_store:
      return "secret_store";
    case OAuthErrorKind::transport:
      return "transport";
    case OAuthErrorKind::exchange:
      return "exchange";
    case OAuthErrorKind::not_found:
      return "not_found";
    case OAuthErrorKind::not_configured:
      return "not_configured";
  }
  return "io";
}

std::string OAuthError::to_string() const {
  std::string text = cause ? message + ": " + *cause : message;
  return context.empty() ? text : context + ": " + text;
}

// ---- names ----
bool is_valid_integration_id(std::string_view id) {
  return !id.empty() && std::all_of(id.begin(), id.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
  });
}

bool is_valid_instance_name(std::string_view instance) {
  if (instance.size() > kMaxInstanceBytes) return false;
  return std::none_of(instance.begin(), instance.end(), [](char ch) {
    const auto c = static_cast<unsigned char>(ch);
    return c == '/' || c == '\\' || c < 0x20 || c == 0x7f;
  });
}

std::string oauth_secret_key(std::string_view integration_id, const OAuthInstance& instance) {
  return "oauth:" + connection_key(integration_id, instance);
}

std::string connection_key(std::string_view integration_id, const OAuthInstance& instance) {
  std::string key(integration_id);
  if (instance) key += ":" + *instance;
  return key;
}

std::expected<fs::path, OAuthError> oauth_token_file_path(std::string_view integration_id,
                                                          const OAuthInstance& instance) {
  if (auto ok = check_slot(integration_id, instance); !ok) return std::unexpected(std::move(ok.error()));
  return core::default_data_dir() / (connection_key(integration_id, instance) + std::string(kFileSuffix));
}

// ---- files ----
std::expected<void, OAuthError> remove_file_if_present(const fs::path& path) {
  std::error_code ec;
  fs::remove(path, ec);
  if (ec && ec != std::errc::no_such_file_or_directory)
    return std::unexpected(
        make_error(OAuthErrorKind::io, fmt::format("failed to remove {}", path.string()), ec.message()));
  return {};
}

std::expected<void, OAuthError> write_oauth_token_file(const fs::path& path, const StoredOAuthToken& record) {
  std::error_code ec;
  if (path.has_parent_path()) fs::create_directories(path.parent_path(), ec);
  if (ec)
    return std::unexpected(
        make_error(OAuthErrorKind::io, fmt::format("failed to create {}", path.parent_path().string()), ec.message()));
  std::string text;
  try {
    text = record.dump(2, ' ', false, json::error_handler_t::replace);
  } catch (const json::exception& e) {
    return std::unexpected(make_error(OAuthErrorKind::io, "failed to serialize oauth token", std::string(e.what())));
  }
  if (auto failed = core::write_file_atomic(path, text))
    return std::unexpected(
        make_error(OAuthErrorKind::io, fmt::format("failed to write {}", path.string()), failed->to_string()));
  return {};
}

// ---- pure rules ----
bool is_oauth_token_recoverable(const StoredOAuthToken& record) {
  if (!record.is_object()) return false;
  if (text_member(record, "access_token") && access_token_usable(record)) return true;
  return text_member(record, "refresh_token").has_value();
}

bool is_invalid_grant(long status, std::string_view body) {
  if (status != 400 && status != 401) return false;
  std::string lower(body);
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; });
  return lower.find("invalid_grant") != std::string::npos;
}

StoredOAuthToken merge_refresh_response(StoredOAuthToken stored, const json& response) {
  if (!response.is_object() || !stored.is_object()) return stored;
  if (response.contains("access_token")) {
    stored.erase("expires_at");
    stored.erase("expires_in");
  }
  for (const auto& [name, value] : response.items())
    if (!value.is_null()) stored[name] = value;
  return stored;
}

// ---- storage ----
boost::asio::awaitable<std::optional<StoredOAuthToken>> read_stored_oauth_token(std::string integration_id,
                                                                                SecretStorePtr store,
                                                                                OAuthInstance instance) {
  if (!slot_is_valid(integration_id, instance)) co_return std::nullopt;
  const std::string key = oauth_secret_key(integration_id, instance);
  if (store) {
    auto stored = co_await store->get_json(key);
    if (stored && *stored) co_return std::move(**stored);
    // A value that is not JSON is an empty slot, like a file that is not.
    if (!stored && stored.error().kind != secrets::SecretsErrorKind::format)
      log::warn(kTarget, "oauth: secret store read failed for {} (instance={}): {}", integration_id,
                debug_instance(instance), stored.error().to_string());
  }
  const fs::path path = *oauth_token_file_path(integration_id, instance);
  auto file = core::read_whole_file(path);
  if (file.error) co_return std::nullopt;
  auto parsed = core::parse_json(file.bytes);
  if (!parsed) co_return std::nullopt;
  json record(*parsed);
  if (!store) co_return record;

  auto migrated = co_await store->set_json(key, record);
  if (!migrated) {
    log::warn(kTarget, "oauth: failed to migrate {} (instance={}) to SecretStore, serving from plaintext: {}",
              integration_id, debug_instance(instance), migrated.error().to_string());
    co_return record;
  }
  if (auto removed = remove_file_if_present(path); !removed)
    log::warn(kTarget, "oauth: migrated {} (instance={}) to SecretStore but failed to remove plaintext at {}: {}",
              integration_id, debug_instance(instance), path.string(), removed.error().to_string());
  else
    log::info(kTarget, "oauth: migrated {} (instance={}) from plaintext to SecretStore", integration_id,
              debug_instance(instance));
  co_return record;
}

boost::asio::awaitable<std::vector<OAuthInstance>> list_oauth_instances(std::string integration_id,
                                                                        SecretStorePtr store) {
  std::vector<OAuthInstance> out;
  auto add = [&out](OAuthInstance entry) {
    if (std::find(out.begin(), out.end(), entry) == out.end()) out.push_back(std::move(entry));
  };
  const std::string base = "oauth:" + integration_id;
  if (store) {
    auto keys = co_await store->list(base);
    if (keys) {
      for (const auto& key : *keys) {
        if (key == base)
          add(std::nullopt);
        else if (key.starts_with(base + ":"))
          add(key.substr(base.size() + 1));
      }
    }
  }
  std::error_code ec;
  fs::directory_iterator it(core::default_data_dir(), ec);
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
    const std::string name = core::utf8_lossy(it->path().filename().string());
    if (name.size() <= 10 || !name.ends_with(kFileSuffix)) continue;
    const std::string stem = name.substr(0, name.size() - kFileSuffix.size());
    if (stem == integration_id)
      add(std::nullopt);
    else if (stem.starts_with(integration_id + ":"))
      add(stem.substr(integration_id.size() + 1));
  }
  co_return out;
}

boost::asio::awaitable<std::optional<OAuthLookup>> lookup_oauth_token(std::string integration_id, SecretStorePtr store,
                                                                      OAuthInstance instance) {
  if (instance) {
    auto record = co_await read_stored_oauth_token(integration_id, store, instance);
    if (record) co_return OAuthLookup{std::move(*record), instance};
    auto slots = co_await list_oauth_instances(integration_id, store);
    if (slots.size() == 1 && !slots.front()) {
      log::debug(kTarget, "oauth: {} explicit instance {} not found, falling back to sole default-slot token",
                 integration_id, debug_instance(instance));
      auto fallback = co_await read_stored_oauth_token(integration_id, store, std::nullopt);
      if (fallback) co_return OAuthLookup{std::move(*fallback), std::nullopt};
    }
    co_return std::nullopt;
  }

  auto record = co_await read_stored_oauth_token(integration_id, store, std::nullopt);
  if (record) {
    if (is_oauth_token_recoverable(*record)) co_return OAuthLookup{std::move(*record), std::nullopt};
    log::warn(kTarget, "oauth: {} default token is not recoverable, checking for a single healthy named instance",
              integration_id);
  }
  std::vector<std::string> names;
  auto slots = co_await list_oauth_instances(integration_id, store);
  for (auto& slot : slots)
    if (slot) names.push_back(std::move(*slot));
  if (names.size() == 1) {
    log::debug(kTarget, "oauth: {} default lookup empty, falling back to single instance {}", integration_id,
               names.front());
    OAuthInstance only = names.front();
    auto named = co_await read_stored_oauth_token(integration_id, store, only);
    if (named) co_return OAuthLookup{std::move(*named), std::move(only)};
    co_return std::nullopt;
  }
  if (names.size() > 1)
    log::warn(kTarget,
              "oauth: {} default lookup empty and {} instances exist ({}) — caller passed instance=None; pick one "
              "explicitly",
              integration_id, names.size(), join(names, ", "));
  co_return std::nullopt;
}

boost::asio::awaitable<std::optional<StoredOAuthToken>> load_oauth_token(std::string integration_id,
                                                                         SecretStorePtr store, OAuthInstance instance) {
  auto found = co_await lookup_oauth_token(std::move(integration_id), std::move(store), std::move(instance));
  if (!found) co_return std::nullopt;
  co_return std::move(found->record);
}

boost::asio::awaitable<std::optional<std::string>> read_oauth_access_token(std::string integration_id,
                                                                           SecretStorePtr store,
                                                                           OAuthInstance instance) {
  auto record = co_await load_oauth_token(std::move(integration_id), std::move(store), std::move(instance));
  if (!record || !access_token_usable(*record)) co_return std::nullopt;
  co_return text_member(*record, "access_token");
}

boost::asio::awaitable<std::optional<std::string>> read_file_oauth_access_token(std::string integration_id) {
  co_return co_await read_oauth_access_token(std::move(integration_id), nullptr, std::nullopt);
}

boost::asio::awaitable<bool> is_oauth_connected(std::string integration_id, SecretStorePtr store,
                                                OAuthInstance instance) {
  auto record = co_await load_oauth_token(std::move(integration_id), std::move(store), std::move(instance));
  co_return record&& is_oauth_token_recoverable(*record);
}

boost::asio::awaitable<std::string> describe_oauth_instances(std::string integration_id, std::string display_name,
                                                             SecretStorePtr store, OAuthInstance instance) {
  std::vector<std::string> names;
  auto slots = co_await list_oauth_instances(std::move(integration_id), std::move(store));
  for (auto& slot : slots)
    if (slot) names.push_back(std::move(*slot));
  if (instance)
    co_return fmt::format(
        "{} account '{}' is not connected or its token can't be refreshed — reconnect it in Settings > Connections",
        display_name, *instance);
  if (names.size() == 1)
    co_return fmt::format("{} account '{}' token can't be refreshed — reconnect it in Settings > Connections",
                          display_name, names.front());
  if (names.empty())
    co_return fmt::format("{} not connected — use 'Connect {}' in Settings > Connections", display_name, display_name);
  co_return fmt::format(
      "multiple {} accounts connected ({}) — specify which one with `instance`. On JSON-body endpoints add "
      "`\"instance\": \"<email>\"` to the request body; on proxy/query endpoints add `?instance=<email>` (e.g. "
      "instance=\"{}\")",
      display_name, join(names, ", "), names.front());
}

boost::asio::awaitable<std::optional<std::string>> get_valid_oauth_token(std::shared_ptr<core::HttpClient> client,
                                                                         std::string integration_id,
                                                                         SecretStorePtr store, OAuthInstance instance) {
  auto usable = co_await read_oauth_access_token(integration_id, store, instance);
  if (usable) co_return usable;
  auto refreshed = co_await refresh(core::client_or_default(std::move(client)), integration_id, store, instance);
  if (refreshed) co_return std::move(*refreshed);
  log::warn(kTarget, "oauth refresh failed for {}(instance={}): {}", integration_id, debug_instance(instance),
            refreshed.error().to_string());
  co_return std::nullopt;
}

// ---- test hooks ----
namespace testing {
void set_token_exchange_base_url(std::optional<std::string> base_url) {
  std::lock_guard lock(g_hooks_mutex);
  g_base_url_override = std::move(base_url);
}
void set_oauth_clock(std::function<std::int64_t()> now) {
  std::lock_guard lock(g_hooks_mutex);
  g_clock = std::move(now);
}
}  // namespace testing

}  // namespace vistrel::connect
