#include "vistrel/engine/analytics/telemetry_context.hpp"

#include <nlohmann/json.hpp>

namespace vistrel::engine::analytics {

TelemetryContext TelemetryContext::from_env(const core::EnvReader& env) {
  TelemetryContext c;
  c.support_id = core::env_first_nonempty(env, {"VISTREL_SUPPORT_ID", "VISTREL_TELEMETRY_ID"});
  c.customer_id =
      core::env_first_nonempty(env, {"VISTREL_CUSTOMER_ID", "VISTREL_ORG_ID", "VISTREL_TELEMETRY_CUSTOMER_ID"});
  c.deployment_id = core::env_first_nonempty(env, {"VISTREL_DEPLOYMENT_ID", "VISTREL_TELEMETRY_DEPLOYMENT_ID"});
  c.embedder = core::env_first_nonempty(env, {"VISTREL_EMBEDDER", "VISTREL_HOST_APP", "VISTREL_TELEMETRY_HOST_APP"});
  c.embedder_version = core::env_first_nonempty(
      env, {"VISTREL_EMBEDDER_VERSION", "VISTREL_HOST_VERSION", "VISTREL_TELEMETRY_HOST_VERSION"});
  return c;
}

std::vector<std::pair<std::string_view, std::string>> TelemetryContext::property_pairs() const {
  std::vector<std::pair<std::string_view, std::string>> pairs;
  auto add = [&](std::string_view name, const std::optional<std::string>& v) {
    if (v) pairs.emplace_back(name, *v);
  };
  add("vistrel_support_id", support_id);
  add("vistrel_customer_id", customer_id);
  add("vistrel_deployment_id", deployment_id);
  add("vistrel_embedder", embedder);
  add("vistrel_embedder_version", embedder_version);
  return pairs;
}

std::string telemetry_distribution(const core::EnvReader& env) {
  return core::env_first_nonempty(env, {"VISTREL_DISTRIBUTION", "VISTREL_DIST"}).value_or("source");
}

void TelemetryContext::apply_to_properties(nlohmann::json& properties, const core::EnvReader& env) const {
  if (!properties.is_object()) return;
  const std::string distribution = telemetry_distribution(env);
  properties["vistrel_distribution"] = distribution;
  const auto pairs = property_pairs();
  auto set = properties.find("$set");
  if (set == properties.end()) set = properties.emplace("$set", nlohmann::json::object()).first;
  if (set->is_object()) {
    (*set)["vistrel_distribution"] = distribution;
    for (const auto& [name, value] : pairs) (*set)[std::string(name)] = value;
  }
  for (const auto& [name, value] : pairs) properties[std::string(name)] = value;
}

}  // namespace vistrel::engine::analytics
