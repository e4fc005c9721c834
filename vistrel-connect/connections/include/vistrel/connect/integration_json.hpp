#pragma once
// The JSON forms of the integration records: the listing form the connection API writes
// ("id", "name", "icon", "category", "fields", "description"; the listing adds "connected" and
// "is_oauth") and the whole record with OAuth, proxy, routes, root and duration, which the
// catalogue's reference file and `integration-probe catalogue` show.
#include <nlohmann/json.hpp>

#include "vistrel/connect/integration.hpp"

namespace vistrel::connect {

nlohmann::ordered_json credential_field_json(const CredentialField& field);
nlohmann::ordered_json integration_listing_json(const IntegrationDef& def);
// The listing form, then "oauth", "proxy", "extra_proxy_routes", "root_ca_pem" (the PEM or null)
// and "duration_secs" (null when none); absent records are null.
nlohmann::ordered_json integration_record_json(const Integration& integration);
nlohmann::ordered_json integrations_json(const IntegrationList& list);

}  // namespace vistrel::connect
