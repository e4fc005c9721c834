#pragma once
// Test hooks of the token store. Not for production code.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

namespace vistrel::connect::testing {

// The token-exchange base URL in place of the build's (nullopt: the build's again).
void set_token_exchange_base_url(std::optional<std::string> base_url);
// Seconds since the epoch in place of the system clock (empty: the system clock again).
void set_oauth_clock(std::function<std::int64_t()> now);

}  // namespace vistrel::connect::testing
