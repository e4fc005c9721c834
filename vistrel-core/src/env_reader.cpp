#include "vistrel/core/env_reader.hpp"

#include <cstdlib>
#include <memory>

#include "vistrel/core/utf8.hpp"
#include "vistrel/core/window_pattern.hpp"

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

std::optional<std::string> env_first_nonempty(const EnvReader& env, std::initializer_list<std::string_view> names) {
  for (std::string_view name : names) {
    auto value = env(name);
    if (!value || !is_valid_utf8(*value)) continue;
    const std::string_view trimmed = trim_unicode_whitespace(*value);
    if (!trimmed.empty()) return std::string(trimmed);
  }
  return std::nullopt;
}

}  // namespace vistrel::core
