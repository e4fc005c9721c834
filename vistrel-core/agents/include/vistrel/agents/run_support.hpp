#pragma once
// The pieces of an agent run that callers and tests read on their own: the child's command line
// and environment, the rate-limit reading of standard error and the status lines.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vistrel/core/process.hpp"

namespace vistrel::agents {

// Arguments after the program's own (see PiCommand), in order.
struct PiArgvInput {
  bool streaming = false;
  bool continue_session = false;
  std::string provider;  // with the default "vistrel" applied
  std::string model;
  std::optional<std::string> system_prompt;
  std::string prompt;
};
std::vector<std::string> pi_arguments(const PiArgvInput& in);

struct PiEnvInput {
  std::string provider;  // with the default applied
  std::optional<std::string> user_token;
  std::optional<std::string> provider_api_key;
  std::optional<std::string> pipe_token;  // from the folder's permissions file
  bool privacy_filter = false;
  std::uint16_t api_port = 3030;
  std::optional<std::string> cloud_api_base;  // VISTREL_API_BASE_URL, for the web search
  std::optional<std::string> session_id;      // streaming runs only
  std::optional<std::string> bash_env;
  // Confined runs: TMPDIR and XDG_CACHE_HOME.
  std::optional<std::string> tmp_dir;
  std::optional<std::string> cache_dir;
};
// An empty environment with the allowlisted variables of the engine's own (PATH, HOME, USER,
// LOGNAME, SHELL, LANG, LC_*, TERM, TZ, TMPDIR, the proxies, SSL_CERT_*) and the run's table.
core::Environment pi_environment(const PiEnvInput& in);
bool allowed_inherited_variable(std::string_view name);

// Rate-limit wording in the (lower-cased) standard error.
bool is_rate_limited(std::string_view stderr_text);
// The wait in seconds: the quoted key "reset_in", else "wait " and digits, else 10; 1..60.
std::uint64_t rate_limit_wait_secs(std::string_view stderr_text);

std::string model_fallback_status_line(std::string_view requested, std::string_view used);
std::string rate_limit_status_line(std::uint64_t wait_secs, int attempt);

// The error text of an assistant message whose stopReason is "error", if the line is one.
std::optional<std::string> llm_error_of_line(std::string_view line);

}  // namespace vistrel::agents
