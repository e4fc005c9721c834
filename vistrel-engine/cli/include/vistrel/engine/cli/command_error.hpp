#pragma once
// A command's failure as a message over a chain of causes, and the context wrappers of the
// commands that work on db.sqlite directly (recovery, artifact clean-up, search, export).
#include <concepts>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>
#include <type_traits>
#include <utility>
#include <vector>

#include "vistrel/runtime/error_kit.hpp"

namespace vistrel::engine {

// What a command returns on failure: a message and the chain of causes under it, outermost first.
struct EngineError {
  std::string message;
  std::vector<std::string> causes;

  EngineError() = default;
  explicit EngineError(std::string m) : message(std::move(m)) {}
  EngineError(std::string m, std::vector<std::string> c) : message(std::move(m)), causes(std::move(c)) {}

  // Adds an outer context line; the old message becomes the first cause.
  EngineError context(std::string outer) &&;
  // "message", then "\n\nCaused by:\n    0: cause" lines.
  std::string report() const;

  friend bool operator==(const EngineError&, const EngineError&) = default;
};

}  // namespace vistrel::engine

namespace vistrel::engine::cli {

using CommandError = EngineError;

// The texts of an error value: a plain text as it is, a command error's message and then the
// causes it already carries, a component error's display text (which holds its context), an
// operating-system error's own text.
template <class E>
std::vector<std::string> cause_chain(const E& e) {
  if constexpr (std::is_convertible_v<const E&, std::string_view>) {
    return {std::string(std::string_view(e))};
  } else if constexpr (std::same_as<E, EngineError>) {
    std::vector<std::string> out;
    out.reserve(e.causes.size() + 1);
    out.push_back(e.message);
    out.insert(out.end(), e.causes.begin(), e.causes.end());
    return out;
  } else if constexpr (std::same_as<E, std::error_code>) {
    return {e.message()};
  } else {
    static_assert(runtime::ComponentError<E>, "the error needs to be a component error, a text or an error code");
    return {std::string(e.to_string())};
  }
}

// Puts `context` over the error of a failed result; a success passes through unchanged.
template <class T, class E, class ContextFn>
std::expected<T, CommandError> with_context(std::expected<T, E> result, ContextFn&& context) {
  if (result) {
    if constexpr (std::is_void_v<T>) {
      return {};
    } else {
      return std::move(*result);
    }
  }
  return std::unexpected(CommandError{std::string(std::forward<ContextFn>(context)()), cause_chain(result.error())});
}

// The context texts; paths are shown as plain path text.
namespace db_context {
std::string snapshot(const std::filesystem::path& db, const std::filesystem::path& snapshot_path);
std::string recover_pipeline();
std::string rename_aside(const std::filesystem::path& db);
std::string install_recovered(const std::filesystem::path& db);
std::string read_folder(const std::filesystem::path& folder);
std::string open_db(const std::filesystem::path& db);
}  // namespace db_context

// Recovery step 1: copying db.sqlite to its snapshot file.
template <class T, class E>
std::expected<T, CommandError> snapshot_context(std::expected<T, E> r, const std::filesystem::path& db,
                                                const std::filesystem::path& snapshot_path) {
  return with_context(std::move(r), [&] { return db_context::snapshot(db, snapshot_path); });
}
// Recovery step 2: the `.recover` pipeline into a new file.
template <class T, class E>
std::expected<T, CommandError> recover_pipeline_context(std::expected<T, E> r) {
  return with_context(std::move(r), [] { return db_context::recover_pipeline(); });
}
// Recovery step 3: renaming the current database aside.
template <class T, class E>
std::expected<T, CommandError> rename_aside_context(std::expected<T, E> r, const std::filesystem::path& db) {
  return with_context(std::move(r), [&] { return db_context::rename_aside(db); });
}
// Recovery step 4: renaming the rebuilt file into the database path.
template <class T, class E>
std::expected<T, CommandError> install_recovered_context(std::expected<T, E> r, const std::filesystem::path& db) {
  return with_context(std::move(r), [&] { return db_context::install_recovered(db); });
}
// Artifact clean-up: listing a folder.
template <class T, class E>
std::expected<T, CommandError> read_folder_context(std::expected<T, E> r, const std::filesystem::path& folder) {
  return with_context(std::move(r), [&] { return db_context::read_folder(folder); });
}
// `search` and `export`: opening the database.
template <class T, class E>
std::expected<T, CommandError> open_db_context(std::expected<T, E> r, const std::filesystem::path& db) {
  return with_context(std::move(r), [&] { return db_context::open_db(db); });
}

}  // namespace vistrel::engine::cli
