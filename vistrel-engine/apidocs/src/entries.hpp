#pragma once
// The pieces every entry source shares: the operation builder and the per-area registrations.
#include <string_view>
#include <vector>

#include "vistrel/core/openapi/schema.hpp"
#include "vistrel/core/openapi/schema_registry.hpp"
#include "vistrel/engine/server/openapi.hpp"

namespace vistrel::engine::apidocs {

using core::openapi::Schema;

// What a handler's declaration says about its operation.
struct Op {
  std::string_view description;        // the handler's documentation comment; empty: none
  std::vector<Schema> path;            // one schema per path value, in path order
  Schema (*query)() = nullptr;         // the query type's schema: one parameter per property
  std::string_view body;               // component name of the JSON body; empty: none
  Schema response = Schema::object();  // the 200 body; {}: any JSON value
};

// The operation object: "description", "operationId", "parameters", "requestBody", "responses".
// Path parameters get their names when the route is attached; array-valued query parameters
// are written comma-separated, as the query readers take them ("explode": false).
Schema operation(std::string_view key, const Op& op);
void add_operation(server::OperationRegistry& registry, std::string_view key, Op op);

// Query types used by an operation of another area.
Schema validate_media_params();
Schema list_meetings_request();
// One constructor for the merge and bulk-delete bodies of the meetings.
Schema merge_meetings_request();

#define VISTREL_APIDOCS_AREA(area)                                \
  void register_##area##_schemas(core::SchemaRegistry& registry); \
  void register_##area##_operations(server::OperationRegistry& registry);
VISTREL_APIDOCS_AREA(activity_summary)
VISTREL_APIDOCS_AREA(data)
VISTREL_APIDOCS_AREA(audio_vault_frames)
VISTREL_APIDOCS_AREA(search)
VISTREL_APIDOCS_AREA(frames)
VISTREL_APIDOCS_AREA(health)
VISTREL_APIDOCS_AREA(content)
VISTREL_APIDOCS_AREA(meeting_requests)
VISTREL_APIDOCS_AREA(meetings)
VISTREL_APIDOCS_AREA(memories)
VISTREL_APIDOCS_AREA(speakers)
VISTREL_APIDOCS_AREA(sync)
VISTREL_APIDOCS_AREA(archive_retention)
#undef VISTREL_APIDOCS_AREA
// Schemas only: the recorder health, cloud search and media-merge types.
void register_shared_types_schemas(core::SchemaRegistry& registry);

}  // namespace vistrel::engine::apidocs
