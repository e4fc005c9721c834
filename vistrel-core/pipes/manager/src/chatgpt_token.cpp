#include "vistrel/pipes/chatgpt_token.hpp"

#include <chrono>

#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "vistrel/core/atomic_file.hpp"
#include "vistrel/core/http_client.hpp"
#include "vistrel/core/json_parse.hpp"
#include "vistrel/runtime/clock.hpp"
#include "vistrel/runtime/log.hpp"
#include "vistrel/runtime/task.hpp"
#include "vistrel/secrets/secret_store.hpp"

#ifndef VISTREL_CHATGPT_AUTH_BASE
#define VISTREL_CHATGPT_AUTH_BASE "https://chatgpt-auth.invalid"
#endif
#ifndef VISTREL_CHATGPT_CLIENT_ID
#define VISTREL_CHATGPT_CLIENT_ID "app_Qv8tRw2LkPz9HnYd4XcJbU6s"
#endif

namespace vistrel::pipes {
namespace fs = std::filesystem;
using nlohmann::json;
namespace {

constexpr std::string_view kTarget = "vistrel_core::pipes";

template <class J>
std::optional<std::uint64_t> non_negative_integer(const J& v) {
  if (v.is_number_unsigned()) return v.template get<std::uint64_t>();
  if (v.is_number_integer() && v.template get<std::int64_t>() >= 0)
    return static_cast<std::uint64_t>(v.template get<std::int64_t>());
  return std::nullopt;
}

std::optional<std::string> access_token_of(const json& record) {
  if (!record.is_object()) return std::nullopt;
  auto it = record.find("access_token");
  if (it == record.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

std::uint64_t seconds_since_epoch(runtime::SystemTime t) {
  const auto s = std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
  return s < 0 ? 0 : static_cast<std::uint64_t>(s);
}

}  // namespace

std::string default_chatgpt_token_url() { return fmt::format("{}/oauth/token", VISTREL_CHATGPT_AUTH_BASE); }
std::string default_chatgpt_client_id() { return VISTREL_CHATGPT_CLIENT_ID; }

bool chatgpt_token_needs_refresh(const json& record, std::uint64_t now_secs) {
  std::uint64_t expires = 0;
  if (record.is_object()) {
    if (auto it = record.find("expires_at"); it != record.end()) expires = non_negative_integer(*it).value_or(0);
  }
  return now_secs >= (expires < 60 ? 0 : expires - 60);
}

void refresh_chatgpt_token(json& record, std::uint64_t now_secs, const ChatGptOAuthOptions& options) {
  if (!record.is_object()) return;
  auto rt = record.find("refresh_token");
  if (rt == record.end() || !rt->is_string()) return;
  const std::string refresh_token = rt->get<std::string>();
  log::info(kTarget, "ChatGPT OAuth token expired, refreshing...");

  nlohmann::ordered_json body;
  body["client_id"] = options.client_id.empty() ? default_chatgpt_client_id() : options.client_id;
  body["grant_type"] = "refresh_token";
  body["refresh_token"] = refresh_token;
  body["scope"] = "openid profile email offline_access";
  core::HttpRequest req;
  req.method = "POST";
  req.url = options.token_url.empty() ? default_chatgpt_token_url() : options.token_url;
  req.headers = {{"Content-Type", "application/json"}};
  req.body = body.dump();
  req.timeout = std::chrono::seconds(30);
  auto reply = core::client_or_default(options.http)->send(req);
  if (!reply) {
    log::error(kTarget, "ChatGPT token refresh request failed: {}", reply.error().to_string());
    return;
  }
  if (reply->status < 200 || reply->status > 299) {
    log::error(kTarget, "ChatGPT token refresh failed ({})", core::reason_phrase(reply->status));
    return;
  }
  auto answer = core::parse_json(reply->body);
  if (!answer || !answer->is_object()) return;
  auto access = answer->find("access_token");
  if (access == answer->end() || !access->is_string()) return;
  record["access_token"] = access->get<std::string>();
  auto new_refresh = answer->find("refresh_token");
  record["refresh_token"] =
      new_refresh != answer->end() && new_refresh->is_string() ? new_refresh->get<std::string>() : refresh_token;
  std::uint64_t expires_in = 3600;
  if (auto it = answer->find("expires_in"); it != answer->end()) {
    if (auto n = non_negative_integer(*it)) expires_in = *n;
  }
  record["expires_at"] = now_secs + expires_in;
  log::info(kTarget, "ChatGPT token refreshed successfully");
}

boost::asio::awaitable<std::optional<std::string>> get_chatgpt_token(std::shared_ptr<secrets::SecretStore> secrets,
                                                                     fs::path data_dir, ChatGptOAuthOptions options) {
  const auto ex = co_await boost::asio::this_coro::executor;
  const std::uint64_t now = seconds_since_epoch(runtime::clock_for(ex).system_now());

  if (secrets) {
    auto found = co_await secrets->get_json(std::string(kChatGptSecretKey));
    if (found && *found) {
      json record = std::move(**found);
      if (chatgpt_token_needs_refresh(record, now)) {
        co_await runtime::spawn_blocking([&] { refresh_chatgpt_token(record, now, options); });
        // Stored back after every attempt, changed or not.
        auto stored = co_await secrets->set_json(std::string(kChatGptSecretKey), record);
        if (!stored)
          log::warn(kTarget, "failed to write refreshed ChatGPT token to secrets: {}", stored.error().to_string());
      }
      if (auto token = access_token_of(record)) co_return token;
    }
    log::debug(kTarget, "ChatGPT OAuth token not found in secrets store");
  }

  const fs::path file = data_dir / kChatGptTokenFile;
  co_return co_await runtime::spawn_blocking([&]() -> std::optional<std::string> {
    auto text = core::read_whole_file(file);
    if (text.error) return std::nullopt;
    auto parsed = core::parse_json(text.bytes);
    if (!parsed) return std::nullopt;
    json record(*parsed);
    if (chatgpt_token_needs_refresh(record, now)) {
      refresh_chatgpt_token(record, now, options);
      // 0600 from the first byte: the file holds the refresh token.
      (void)core::write_file_atomic(file, record.dump(2));
    }
    return access_token_of(record);
  });
}

}  // namespace vistrel::pipes
