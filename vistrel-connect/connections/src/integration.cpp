#include "vistrel/connect/integration.hpp"

#include <fmt/format.h>

#include "vistrel/core/http_client.hpp"

namespace vistrel::connect {

std::string_view kind_name(IntegrationErrorKind kind) {
  switch (kind) {
    case IntegrationErrorKind::unknown_integration:
      return "unknown_integration";
    case IntegrationErrorKind::missing_field:
      return "missing_field";
    case IntegrationErrorKind::invalid_input:
      return "invalid_input";
    case IntegrationErrorKind::transport:
      return "transport";
    case IntegrationErrorKind::status:
      return "status";
    case IntegrationErrorKind::decode:
      return "decode";
    case IntegrationErrorKind::service:
      return "service";
    case IntegrationErrorKind::not_connected:
      return "not_connected";
    case IntegrationErrorKind::not_available:
      return "not_available";
    case IntegrationErrorKind::local:
      return "local";
    case IntegrationErrorKind::runtime:
      return "runtime";
  }
  return "unknown";
}

std::string IntegrationError::to_string() const { return context.empty() ? message : context + ": " + message; }

IntegrationError integration_error(IntegrationErrorKind kind, std::string message) {
  return IntegrationError{.kind = kind, .context = {}, .message = std::move(message)};
}

std::string_view category_name(IntegrationCategory category) {
  return category == IntegrationCategory::Productivity ? "productivity" : "notification";
}

std::string_view proxy_auth_name(const ProxyAuth& auth) {
  static constexpr std::string_view kNames[] = {"bearer", "token", "header", "basic", "in_url"};
  return kNames[auth.index()];
}

std::string integration_context_heading(const IntegrationDef& def, const std::optional<std::string>& instance) {
  if (instance) return fmt::format("\n## {} ({}, instance: {})\n", def.name, def.id, *instance);
  return fmt::format("\n## {} ({})\n", def.name, def.id);
}

std::string instance_query_suffix(const std::optional<std::string>& instance) {
  if (!instance) return {};
  // Unreserved bytes kept, every other one as "%XX": curl's escaping rule.
  return "?instance=" + core::url_escape(*instance);
}

std::expected<std::string, IntegrationError> required_credential(const Credentials& credentials, std::string_view key) {
  if (credentials.is_object()) {
    auto it = credentials.find(key);
    if (it != credentials.end() && it->is_string()) return it->get<std::string>();
  }
  return std::unexpected(
      integration_error(IntegrationErrorKind::missing_field, fmt::format("missing required field: {}", key)));
}

IntegrationError credential_test_unavailable(std::string_view id) {
  return integration_error(IntegrationErrorKind::not_available,
                           fmt::format("credential test for {} is not available in this build yet", id));
}

TestResult credential_test_unavailable_result(std::string_view id) {
  return std::unexpected(credential_test_unavailable(id));
}

}  // namespace vistrel::connect
