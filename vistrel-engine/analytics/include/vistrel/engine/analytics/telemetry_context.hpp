#pragma once
// The deployment identity that usage events, the resource report, crash reports and the panic
// text carry: read from the environment afresh each time, nothing cached.
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "vistrel/core/env_reader.hpp"

namespace vistrel::engine::analytics {

struct TelemetryContext {
  std::optional<std::string> support_id;
  std::optional<std::string> customer_id;
  std::optional<std::string> deployment_id;
  std::optional<std::string> embedder;
  std::optional<std::string> embedder_version;

  static TelemetryContext from_env(const core::EnvReader& env);
  // The set fields as (property name, value), in the order support id, customer id, deployment
  // id, embedder, embedder version.
  std::vector<std::pair<std::string_view, std::string>> property_pairs() const;
  // Adds "vistrel_distribution" and the pairs to `properties` (an object) and to its "$set"
  // (created when absent, left alone when it is not an object).
  void apply_to_properties(nlohmann::json& properties, const core::EnvReader& env) const;
};

// VISTREL_DISTRIBUTION, then VISTREL_DIST; "source" when neither is set.
std::string telemetry_distribution(const core::EnvReader& env);

}  // namespace vistrel::engine::analytics
