#pragma once
// The error value of the pipe manager's operations: the bookkeeping files, favourites, the name
// check, the diagnosis of a pipe that is not in the table, installs, changes and sync. The kind
// decides the reply status of the routes.
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "vistrel/runtime/error_kit.hpp"

namespace vistrel::pipes {

enum class PipeRegistryErrorKind {
  invalid_name,  // a name that is not one folder name
  io,            // the file system
  not_found,
  invalid,      // a source, a value or a text that cannot be used
  conflict,     // a pipe in the way, a run in progress
  unavailable,  // an agent that is not there
  upstream,     // a download or the store
  too_large,
};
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
