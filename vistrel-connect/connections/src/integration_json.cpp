#include "vistrel/connect/integration_json.hpp"

namespace vistrel::connect {
namespace {

using ordered = nlohmann::ordered_json;

ordered pairs_json(const std::vector<TextPair>& pairs) {
  ordered out = ordered::array();
  for (const auto& [name, value] : pairs) out.push_back(ordered::array({name, value}));
  return out;
}

ordered proxy_auth_json(const ProxyAuth& auth) {
  ordered out = ordered::object();
  out["type"] = proxy_auth_name(auth);
  std::visit(
      [&out](const auto& a) {
        using T = std::decay_t<decltype(a)>;
        if constexpr (std::is_same_v<T, ProxyBearer> || std::is_same_v<T, ProxyToken>) {
          out["key"] = a.key;
        } else if constexpr (std::is_same_v<T, ProxyHeader>) {
          out["header"] = a.header;
          out["key"] = a.key;
        } else if constexpr (std::is_same_v<T, ProxyBasic>) {
          out["username_key"] = a.username_key;
          out["password_key"] = a.password_key;
        }
      },
      auth);
  return out;
}

}  // namespace

ordered credential_field_json(const CredentialField& field) {
  ordered out = ordered::object();
  out["key"] = field.key;
  out["label"] = field.label;
  out["secret"] = field.secret;
  out["placeholder"] = field.placeholder;
  out["help_url"] = field.help_url;
  return out;
}

ordered integration_listing_json(const IntegrationDef& def) {
  ordered out = ordered::object();
  out["id"] = def.id;
  out["name"] = def.name;
  out["icon"] = def.icon;
  out["category"] = category_name(def.category);
  ordered fields = ordered::array();
  for (const auto& field : def.fields) fields.push_back(credential_field_json(field));
  out["fields"] = std::move(fields);
  out["description"] = def.description;
  return out;
}

ordered integration_record_json(const Integration& integration) {
  ordered out = integration_listing_json(integration.definition());
  if (const auto* oauth = integration.oauth_config()) {
    ordered o = ordered::object();
    o["auth_url"] = oauth->auth_url;
    o["client_id"] = oauth->client_id;
    o["extra_params"] = pairs_json(oauth->extra_params);
    o["redirect_uri"] = oauth->redirect_uri ? ordered(*oauth->redirect_uri) : ordered(nullptr);
    out["oauth"] = std::move(o);
  } else {
    out["oauth"] = nullptr;
  }
  if (const auto* proxy = integration.proxy_config()) {
    ordered p = ordered::object();
    p["auth"] = proxy_auth_json(proxy->auth);
    p["base_url"] = proxy->base_url;
    p["extra_headers"] = pairs_json(proxy->extra_headers);
    out["proxy"] = std::move(p);
  } else {
    out["proxy"] = nullptr;
  }
  ordered routes = ordered::array();
  for (const auto& route : integration.extra_proxy_routes()) {
    routes.push_back(ordered{{"path_prefix", route.path_prefix}, {"base_url", route.base_url}});
  }
  out["extra_proxy_routes"] = std::move(routes);
  auto root = integration.root_ca_pem();
  out["root_ca_pem"] = root ? ordered(std::string(*root)) : ordered(nullptr);
  auto duration = integration.duration();
  out["duration_secs"] = duration ? ordered(duration->count()) : ordered(nullptr);
  return out;
}

ordered integrations_json(const IntegrationList& list) {
  ordered out = ordered::array();
  for (const auto& handle : list) out.push_back(integration_record_json(*handle));
  return out;
}

}  // namespace vistrel::connect
