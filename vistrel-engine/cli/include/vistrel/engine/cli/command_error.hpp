#pragma once
// A command's failure as a context line over a chain of causes, and the context wrappers of the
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

namespace vistrel::engine::cli {

struct CommandError {
  std::string message;              // the outermost context
  std::vector<std::string> causes;  // outermost first
  friend bool operator==(const CommandError&, const CommandError&) = default;
};

namespace detail {
template <class E>
concept HasMessageField = requires(const E& e) {
  { e.message } -> std::convertible_to<std::string>;
};
template <class E>
concept HasCausesField = requires(const E& e) {
  { e.causes } -> std::convertible_to<std::vector<std::string>>;
};
template <class E>
concept HasMessageMethod = requires(const E& e) {
  { e.message() } -> std::convertible_to<std::string>;
};
template <class E>
concept HasToString = requires(const E& e) {
  { to_string(e) } -> std::convertible_to<std::string>;
};
}  // namespace detail

// The texts of an error value: its own message first, then any causes it already carries.
template <class E>
std::vector<std::string> cause_chain(const E& e) {
  std::vector<std::string> out;
  if constexpr (std::is_convertible_v<const E&, std::string_view>) {
    out.emplace_back(std::string_view(e));
  } else if constexpr (detail::HasMessageField<E>) {
    out.emplace_back(e.message);
    if constexpr (detail::HasCausesField<E>) out.insert(out.end(), e.causes.begin(), e.causes.end());
  } else if constexpr (detail::HasMessageMethod<E>) {
    out.emplace_back(e.message());
  } else {
    static_assert(detail::HasToString<E>, "the error needs a message or a to_string");
    out.emplace_back(to_string(e));
  }
  return out;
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
