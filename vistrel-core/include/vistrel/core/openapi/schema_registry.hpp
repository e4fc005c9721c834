#pragma once
// The process-wide list of API schema objects (name, builder). Components register their
// record types explicitly (static self-registration is dropped by the linker for static
// libraries); the API documentation builder walks the list. Leaf code: no HTTP or database types.
#include <cstddef>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace vistrel::core {

class SchemaRegistry {
 public:
  // Builds a fresh schema object on each call.
  using Builder = std::function<nlohmann::ordered_json()>;

  // Adds (name, builder). The first registration of a name wins; a later one is ignored.
  // True when this call added the name. Safe from any thread.
  bool add(std::string name, Builder builder);
  bool contains(std::string_view name) const;
  std::optional<nlohmann::ordered_json> build(std::string_view name) const;
  // Names in registration order.
  std::vector<std::string> names() const;
  // A copy of the entries in registration order.
  std::vector<std::pair<std::string, Builder>> entries() const;
  std::size_t size() const;

  // The registry of the process.
  static SchemaRegistry& global();

 private:
  mutable std::mutex mu_;
  std::vector<std::pair<std::string, Builder>> entries_;
};

// {"$ref": "#/components/schemas/<name>"}
nlohmann::ordered_json schema_ref(std::string_view name);
inline constexpr std::string_view kSchemaRefPrefix = "#/components/schemas/";

}  // namespace vistrel::core
