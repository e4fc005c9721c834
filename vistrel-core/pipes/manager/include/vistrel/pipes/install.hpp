#pragma once
// What installs pipes besides the manager's own operations: the built-in templates seeded at
// every start, the limits of a local or downloaded install, and the bundle manifest the
// command line's install reads. Log target vistrel_core::pipes.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "vistrel/pipes/registry_error.hpp"

namespace vistrel::pipes {

// A local folder is walked (following no link) before it is copied; past any of these the install
// is refused with "pipe folder too large to install".
inline constexpr std::size_t kMaxInstallDepth = 16;
inline constexpr std::size_t kMaxInstallEntries = 10'000;
inline constexpr std::uint64_t kMaxInstallBytes = std::uint64_t{64} << 20;
// A URL install: https only (redirects too), 30 s, at most 1 MiB.
inline constexpr std::uint64_t kMaxDownloadBytes = std::uint64_t{1} << 20;
inline constexpr std::chrono::seconds kDownloadTimeout{30};

struct BuiltinPipe {
  std::string_view name;
  std::string_view text;  // a complete pipe.md
};
// The six templates, in seeding order.
std::span<const BuiltinPipe> builtin_pipes();

// Writes each template whose pipe.md is missing, unless a tombstone records that very text
// being deleted. Stops at the first folder or file it cannot write.
boost::asio::awaitable<PipeRegistryResult<void>> install_builtin_pipes(std::filesystem::path pipes_dir);

// A bundle of pipes for the command line's install: {"name", "description", "pipes": [...]}.
struct PipeBundleManifest {
  std::optional<std::string> name;
  std::optional<std::string> description;
  std::vector<std::string> pipes;
  friend bool operator==(const PipeBundleManifest&, const PipeBundleManifest&) = default;
};
// Strict: duplicates, a missing or mistyped `pipes`, and trailing bytes are errors (the reader's
// message); unknown keys are ignored; null name or description is none.
std::expected<PipeBundleManifest, std::string> read_pipe_bundle_manifest(std::string_view bytes);

}  // namespace vistrel::pipes
