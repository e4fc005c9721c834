// The credential test of telegram.
#include <fmt/format.h>

#include "vistrel/connect/service_hosts.hpp"

#include "services/check_shapes.hpp"
#include "services/service_tests.hpp"

namespace vistrel::connect::services {

using json = nlohmann::json;

TestTask test_telegram(HttpClientPtr client, Credentials credentials, SecretStorePtr secret_store) {
  (void)secret_store;
  auto token = required_credential(credentials, "bot_token");
  if (!token) co_return std::unexpected(std::move(token.error()));
  auto chat = required_credential(credentials, "chat_id");
  if (!chat) co_return std::unexpected(std::move(chat.error()));
  // The token is a path segment: encoded, so a "/", "?" or "#" in it cannot send it elsewhere.
  std::string url = https_url(hosts::telegram_api, fmt::format("/bot{}/sendMessage", encode_path_segment(*token)));
  const json body{{"chat_id", *chat}, {"text", "vistrel connected"}};
  auto sent = co_await post_json_status_first(std::move(client), std::move(url), Headers(), body);
  if (!sent) co_return std::unexpected(std::move(sent.error()));
  co_return std::string("test message sent");
}

}  // namespace vistrel::connect::services
