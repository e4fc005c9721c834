#pragma once
// Builders of OpenAPI 3.0 schema objects, one per value type of the API documentation, so the
// entries read like their declarations: record({{"id", integer()}, {"name", nullable(string())}}).
// Key order is fixed here ("type" first, "nullable" last), which keeps the rendered document stable.
#include <expected>
#include <initializer_list>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace vistrel::core::openapi {

using Schema = nlohmann::ordered_json;

Schema string();     // {"type":"string"}
Schema integer();    // {"type":"integer"} (any width, signed or not)
Schema number();     // {"type":"number"}
Schema boolean();    // {"type":"boolean"}
Schema date_time();  // {"type":"string","format":"date-time"}
Schema array(Schema items);
// {"$ref":"#/components/schemas/<name>"}
Schema ref(std::string_view name);
Schema any();     // {}: an untyped JSON value
Schema object();  // {"type":"object"}: an untyped JSON object
// {"type":"object","additionalProperties":<value>}
Schema map_of(Schema value);
// An inline schema gains "nullable": true; a reference stays bare (3.0 ignores siblings of "$ref").
Schema nullable(Schema s);
bool is_reference(const Schema& s);

struct Property {
  std::string name;
  Schema schema;
  bool required = true;
};
inline Property optional(std::string name, Schema schema) { return {std::move(name), std::move(schema), false}; }

// {"type":"object","description"?,"properties":{...},"required":[...]}; properties in the given
// order, "required" in the same order and left out when empty.
Schema record(std::vector<Property> properties, std::string_view description = {});
// Appends one property to a record built above.
void add_property(Schema& record, Property property);
// {"type":"string","enum":[...]}
Schema string_enum(std::initializer_list<std::string_view> values);
Schema one_of(std::vector<Schema> members);
// The "type"/"content" form of an enumeration with data: a oneOf of objects whose "type" is an
// enum of the variant's name alone and whose "content" is the variant's schema, inline.
Schema tagged_one_of(std::vector<std::pair<std::string, Schema>> variants);

// Copies the properties and required names of the record `source` into `target`, in order.
// Error "Cannot flatten <name>: property <p> is a reference" when a property of `source` is one.
std::expected<void, std::string> flatten_into(Schema& target, const Schema& source, std::string_view source_name);

// Thrown by an entry builder that cannot be assembled (a flattening above that failed); the
// document's assembly turns it into its start-up error.
struct SchemaBuildError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

}  // namespace vistrel::core::openapi
