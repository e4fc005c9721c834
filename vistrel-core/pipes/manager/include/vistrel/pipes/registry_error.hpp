#pragma once
// The error value of the pipe registry's own operations: the bookkeeping files, favourites,
// the name check and the diagnosis of a pipe that is not in the table.
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "vistrel/runtime/error_kit.hpp"

namespace vistrel::pipes {

enum class PipeRegistryErrorKind { invalid_name, io, not_found };
std::string_view kind_name(PipeRegistryErrorKind kind) noexcept;

struct PipeRegistryError {
  PipeRegistryErrorKind kind = PipeRegistryErrorKind::io;
  std::string context;    // the operation ("write_favorites", "explain_missing_pipe", ...)
  std::string message;    // what the user reads
  std::error_code cause;  // the file-system error behind it, when there is one
  // The message alone (what routes answer); the cause travels beside it.
  std::string to_string() const;
  // The message, then ": <cause>" when there is a cause (for logs).
  std::string detail() const;
  static PipeRegistryError make(PipeRegistryErrorKind kind, std::string context, std::string message,
                                std::error_code cause = {});
};
static_assert(runtime::ComponentError<PipeRegistryError>);

template <class T>
using PipeRegistryResult = std::expected<T, PipeRegistryError>;

// "invalid pipe name '{}': it must be one folder name", or nothing for a valid name.
std::optional<PipeRegistryError> check_pipe_name(std::string_view name, std::string_view operation);

}  // namespace vistrel::pipes
