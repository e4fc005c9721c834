#include "vistrel/core/cloud_api.hpp"

#include "vistrel/core/utf8.hpp"

#ifndef VISTREL_CLOUD_API_BASE
#define VISTREL_CLOUD_API_BASE "https://cloud-api.invalid"
#endif

namespace vistrel::core {

std::string_view builtin_cloud_api_base_url() noexcept { return VISTREL_CLOUD_API_BASE; }

std::string resolve_api_base_url() { return resolve_api_base_url(process_env_reader()); }

std::string resolve_api_base_url(const EnvReader& env) {
  if (auto value = env("VISTREL_API_BASE_URL"); value && is_valid_utf8(*value)) return std::move(*value);
  return std::string(builtin_cloud_api_base_url());
}

}  // namespace vistrel::core
