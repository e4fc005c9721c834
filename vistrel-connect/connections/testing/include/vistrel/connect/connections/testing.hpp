#pragma once
// Test hooks of the connections library. Not for production code.
#include <optional>
#include <string>
#include <vector>

namespace vistrel::connect::testing {

// SMTP transfers trust only these roots (PEM text) in place of the system's (nullopt: the system's).
void set_smtp_trusted_roots(std::optional<std::string> pem);
// libcurl connect-to rules for SMTP transfers ("localhost:465:127.0.0.1:40123"), so the suite can
// use the real port texts against servers on free ports (empty: none).
void set_smtp_connect_to(std::vector<std::string> rules);

}  // namespace vistrel::connect::testing
