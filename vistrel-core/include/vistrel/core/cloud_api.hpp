#pragma once
// The base address of the cloud API (chat completions, the sign-in and the pipe store reach it).
#include <string>
#include <string_view>

#include "vistrel/core/env_reader.hpp"

namespace vistrel::core {

// The build setting VISTREL_CLOUD_API_BASE (https, no path).
std::string_view builtin_cloud_api_base_url() noexcept;

// VISTREL_API_BASE_URL exactly as set (an empty value stays empty) when it is set and valid
// UTF-8, else the built-in address. Read on every call, so a changed variable takes effect.
std::string resolve_api_base_url();
std::string resolve_api_base_url(const EnvReader& env);

}  // namespace vistrel::core
