#pragma once
// Test hooks of the connections library. Not for production code.
#include <optional>
#include <string>

namespace vistrel::connect::testing {

// SMTP transfers trust only these roots (PEM text) in place of the system's (nullopt: the system's).
void set_smtp_trusted_roots(std::optional<std::string> pem);

}  // namespace vistrel::connect::testing
