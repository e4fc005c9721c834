#include "vistrel/core/env_reader.hpp"

#include <cstdlib>
#include <memory>

namespace vistrel::core {

EnvReader process_env_reader() {
  return [](std::string_view name) -> std::optional<std::string> {
    const std::string key(name);
    if (const char* v = std::getenv(key.c_str())) return std::string(v);
    return std::nullopt;
  };
}

EnvReader map_env_reader(std::map<std::string, std::string, std::less<>> values) {
  auto table = std::make_shared<const std::map<std::string, std::string, std::less<>>>(std::move(values));
  return [table](std::string_view name) -> std::optional<std::string> {
    if (auto it = table->find(name); it != table->end()) return it->second;
    return std::nullopt;
  };
}

}  // namespace vistrel::core
