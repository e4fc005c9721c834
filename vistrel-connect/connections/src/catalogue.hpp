#pragma once
// The static records of all 64 integrations, in registry order.
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "vistrel/connect/integration.hpp"

namespace vistrel::connect {

struct CatalogueEntry {
  IntegrationDef def;
  std::optional<IntegrationOAuthConfig> oauth;
  std::optional<ProxyConfig> proxy;
  std::vector<ProxyRoute> routes;
  // Only bee has a private root; its text is a build setting, so the slot may stay empty.
  bool root_slot = false;
  std::optional<std::string> root_ca_pem;
  std::optional<std::chrono::seconds> duration;
};

// Built once, never released.
const std::vector<CatalogueEntry>& catalogue();

}  // namespace vistrel::connect
