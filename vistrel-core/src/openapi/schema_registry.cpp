#include "vistrel/core/openapi/schema_registry.hpp"

#include <algorithm>

#include <nlohmann/json.hpp>

namespace vistrel::core {

bool SchemaRegistry::add(std::string name, Builder builder) {
  std::lock_guard lk(mu_);
  auto it = std::find_if(entries_.begin(), entries_.end(), [&](const auto& e) { return e.first == name; });
  if (it != entries_.end()) return false;
  entries_.emplace_back(std::move(name), std::move(builder));
  return true;
}

bool SchemaRegistry::contains(std::string_view name) const {
  std::lock_guard lk(mu_);
  return std::any_of(entries_.begin(), entries_.end(), [&](const auto& e) { return e.first == name; });
}

std::optional<nlohmann::ordered_json> SchemaRegistry::build(std::string_view name) const {
  Builder b;
  {
    std::lock_guard lk(mu_);
    auto it = std::find_if(entries_.begin(), entries_.end(), [&](const auto& e) { return e.first == name; });
    if (it == entries_.end()) return std::nullopt;
    b = it->second;
  }
  return b();
}

std::vector<std::string> SchemaRegistry::names() const {
  std::lock_guard lk(mu_);
  std::vector<std::string> out;
  out.reserve(entries_.size());
  for (const auto& e : entries_) out.push_back(e.first);
  return out;
}

std::vector<std::pair<std::string, SchemaRegistry::Builder>> SchemaRegistry::entries() const {
  std::lock_guard lk(mu_);
  return entries_;
}

std::size_t SchemaRegistry::size() const {
  std::lock_guard lk(mu_);
  return entries_.size();
}

SchemaRegistry& SchemaRegistry::global() {
  static SchemaRegistry r;
  return r;
}

nlohmann::ordered_json schema_ref(std::string_view name) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["$ref"] = std::string(kSchemaRefPrefix) + std::string(name);
  return j;
}

}  // namespace vistrel::core
