#pragma once
// The API document's entries: the schemas of the engine's API types and one operation per
// documented route handler. Registration is explicit (a static library's self-registering
// objects are dropped by the linker), and runs before the router is built.
#include "vistrel/core/openapi/schema_registry.hpp"
#include "vistrel/engine/server/openapi.hpp"

namespace vistrel::engine::apidocs {

// The engine's own API types (133 registrations; "OCRResult" and "UiContent" lose to the
// database's registrations made before them).
void register_api_schemas(core::SchemaRegistry& registry);
// One operation per documented route handler, under the handler's full module path.
void register_api_operations(server::OperationRegistry& registry);

// Everything the document needs, in the order that decides shadowed names: the database record
// types, the audio device types, then the engine's. Shadowed names are logged at debug.
void register_documentation(core::SchemaRegistry& schemas, server::OperationRegistry& operations);

}  // namespace vistrel::engine::apidocs
