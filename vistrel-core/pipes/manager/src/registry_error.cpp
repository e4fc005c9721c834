#include "vistrel/pipes/registry_error.hpp"

#include <fmt/format.h>

#include "vistrel/pipes/pipe_name.hpp"

namespace vistrel::pipes {

std::string_view kind_name(PipeRegistryErrorKind kind) noexcept {
  switch (kind) {
    case PipeRegistryErrorKind::invalid_name:
      return "invalid_name";
    case PipeRegistryErrorKind::io:
      return "io";
    case PipeRegistryErrorKind::not_found:
      return "not_found";
    case PipeRegistryErrorKind::invalid:
      return "invalid";
    case PipeRegistryErrorKind::conflict:
      return "conflict";
    case PipeRegistryErrorKind::unavailable:
      return "unavailable";
    case PipeRegistryErrorKind::upstream:
      return "upstream";
    case PipeRegistryErrorKind::too_large:
      return "too_large";
  }
  return "io";
}

std::string PipeRegistryError::to_string() const { return message; }

std::string PipeRegistryError::detail() const {
  if (!cause) return message;
  return fmt::format("{}: {}", message, cause.message());
}

PipeRegistryError PipeRegistryError::make(PipeRegistryErrorKind kind, std::string context, std::string message,
                                          std::error_code cause) {
  return PipeRegistryError{kind, std::move(context), std::move(message), cause};
}

std::optional<PipeRegistryError> check_pipe_name(std::string_view name, std::string_view operation) {
  if (is_valid_pipe_name(name)) return std::nullopt;
  return PipeRegistryError::make(PipeRegistryErrorKind::invalid_name, std::string(operation),
                                 fmt::format("invalid pipe name '{}': it must be one folder name", name));
}

}  // namespace vistrel::pipes
