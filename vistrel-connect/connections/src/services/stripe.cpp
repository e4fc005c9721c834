// The credential test of stripe.
#include <cstdint>

#include <fmt/format.h>

#include "vistrel/connect/service_hosts.hpp"

#include "services/check_shapes.hpp"
#include "services/service_tests.hpp"

namespace vistrel::connect::services {

using json = nlohmann::json;

namespace {

// Minor units as major with two digits: -5 is "-0.05".
std::string major_units(std::int64_t minor) {
  const bool negative = minor < 0;
  // The magnitude in unsigned arithmetic: INT64_MIN has no positive counterpart.
  const std::uint64_t magnitude = negative ? 0 - static_cast<std::uint64_t>(minor) : static_cast<std::uint64_t>(minor);
  return fmt::format("{}{}.{:02}", negative ? "-" : "", magnitude / 100, magnitude % 100);
}

// A signed 64-bit whole number, else 0.
std::int64_t signed_amount(const json* value) {
  if (!value) return 0;
  if (value->is_number_integer() && !value->is_number_unsigned()) return value->get<std::int64_t>();
  if (value->is_number_unsigned()) {
    auto n = value->get<std::uint64_t>();
    return n <= static_cast<std::uint64_t>(INT64_MAX) ? static_cast<std::int64_t>(n) : 0;
  }
  return 0;
}

}  // namespace

TestTask test_stripe(HttpClientPtr client, Credentials credentials, SecretStorePtr secret_store) {
  (void)secret_store;
  auto key = required_credential(credentials, "api_key");
  if (!key) co_return std::unexpected(std::move(key.error()));
  auto request = get_request(https_url(hosts::stripe_api, "/v1/balance"), {{"Authorization", bearer_value(*key)}});
  auto body = co_await send_status_first_json(std::move(client), std::move(request));
  if (!body) co_return std::unexpected(std::move(body.error()));
  const json* first = json_first(json_at(*body, {"available"}));
  const std::int64_t amount = first ? signed_amount(json_at(*first, {"amount"})) : 0;
  const std::string currency = first ? text_or(json_at(*first, {"currency"}), "usd") : std::string("usd");
  co_return fmt::format("connected \u2014 balance: {} {}", major_units(amount), currency);
}

}  // namespace vistrel::connect::services
