#include "vistrel/core/openapi/schema.hpp"

#include <fmt/format.h>

#include "vistrel/core/openapi/schema_registry.hpp"

namespace vistrel::core::openapi {

namespace {
Schema typed(std::string_view type) {
  Schema s = Schema::object();
  s["type"] = std::string(type);
  return s;
}
}  // namespace

Schema string() { return typed("string"); }
Schema integer() { return typed("integer"); }
Schema number() { return typed("number"); }
Schema boolean() { return typed("boolean"); }

Schema date_time() {
  Schema s = typed("string");
  s["format"] = "date-time";
  return s;
}

Schema array(Schema items) {
  Schema s = typed("array");
  s["items"] = std::move(items);
  return s;
}

Schema ref(std::string_view name) { return schema_ref(name); }
Schema any() { return Schema::object(); }
Schema object() { return typed("object"); }

Schema map_of(Schema value) {
  Schema s = typed("object");
  s["additionalProperties"] = std::move(value);
  return s;
}

bool is_reference(const Schema& s) { return s.is_object() && s.contains("$ref"); }

Schema nullable(Schema s) {
  if (!is_reference(s)) s["nullable"] = true;
  return s;
}

Schema record(std::vector<Property> properties, std::string_view description) {
  Schema s = typed("object");
  if (!description.empty()) s["description"] = std::string(description);
  s["properties"] = Schema::object();
  for (auto& p : properties) add_property(s, std::move(p));
  return s;
}

void add_property(Schema& record, Property property) {
  if (property.required) {
    if (!record.contains("required")) record["required"] = Schema::array();
    record["required"].push_back(property.name);
  }
  record["properties"][std::move(property.name)] = std::move(property.schema);
}

Schema string_enum(std::initializer_list<std::string_view> values) {
  Schema s = typed("string");
  s["enum"] = Schema::array();
  for (auto v : values) s["enum"].push_back(std::string(v));
  return s;
}

Schema one_of(std::vector<Schema> members) {
  Schema s = Schema::object();
  s["oneOf"] = Schema::array();
  for (auto& m : members) s["oneOf"].push_back(std::move(m));
  return s;
}

Schema tagged_one_of(std::vector<std::pair<std::string, Schema>> variants) {
  std::vector<Schema> members;
  members.reserve(variants.size());
  for (auto& [name, content] : variants) {
    Schema tag = typed("string");
    tag["enum"] = Schema::array({name});
    members.push_back(record({{"type", std::move(tag)}, {"content", std::move(content)}}));
  }
  return one_of(std::move(members));
}

std::expected<void, std::string> flatten_into(Schema& target, const Schema& source, std::string_view source_name) {
  if (!source.is_object() || !source.contains("properties"))
    return std::unexpected(fmt::format("Cannot flatten {}: not an object schema", source_name));
  for (auto it = source["properties"].begin(); it != source["properties"].end(); ++it)
    if (is_reference(it.value()))
      return std::unexpected(fmt::format("Cannot flatten {}: property {} is a reference", source_name, it.key()));
  for (auto it = source["properties"].begin(); it != source["properties"].end(); ++it)
    target["properties"][it.key()] = it.value();
  if (source.contains("required"))
    for (const auto& name : source["required"]) {
      if (!target.contains("required")) target["required"] = Schema::array();
      target["required"].push_back(name);
    }
  return {};
}

}  // namespace vistrel::core::openapi
