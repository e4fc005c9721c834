#pragma once
// Optional values in the debug form the meeting log lines use: None, Some(12), Some("zoom").
#include <cstdint>
#include <optional>
#include <string>

#include <fmt/format.h>

namespace vistrel::engine::meetings::detail {

inline std::string debug_opt(const std::optional<std::string>& v) {
  return v ? fmt::format("Some({:?})", *v) : std::string("None");
}
inline std::string debug_opt(const std::optional<std::int64_t>& v) {
  return v ? fmt::format("Some({})", *v) : std::string("None");
}

}  // namespace vistrel::engine::meetings::detail
