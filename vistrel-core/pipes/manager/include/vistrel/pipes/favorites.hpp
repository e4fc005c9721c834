#pragma once
// The favourite marks of pipes: "favorites.json" in the pipes folder, {"favorites": [names]}
// in the order they were marked, no name twice. Names are not checked against the installed
// pipes (a mark outlives its pipe). Log target vistrel_core::pipes::favorites.
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "vistrel/pipes/registry_error.hpp"

namespace vistrel::pipes {

inline constexpr std::string_view kFavoritesFile = "favorites.json";

// Every repeated text removed after its first occurrence, order kept.
std::vector<std::string> dedupe_names(std::vector<std::string> names);

std::string serialize_favorites(const std::vector<std::string>& names);
// Strict: an object whose `favorites` (once) is an array of strings; other members ignored.
std::expected<std::vector<std::string>, std::string> parse_favorites(std::string_view text);

// Never fails: missing, unreadable or not UTF-8 is silently empty; malformed is empty with
// "favorites.json at {} is malformed, treating as empty: {}".
std::vector<std::string> read_favorites(const std::filesystem::path& pipes_dir);

// Replaces the list (deduplicated). Errors: "creating parent dir for {}", "writing favorites
// tempfile at {}", "renaming {} → {}", with the file-system error as the cause.
boost::asio::awaitable<PipeRegistryResult<void>> write_favorites(std::filesystem::path pipes_dir,
                                                                 std::vector<std::string> names);

// Adds the name at the end (unchanged when marked) or removes it, and writes the file either
// way, in one locked cycle so concurrent marks (routes, the command line) are all kept.
// The list as written.
boost::asio::awaitable<PipeRegistryResult<std::vector<std::string>>> mark_favorite(std::filesystem::path pipes_dir,
                                                                                   std::string name, bool favorite);

}  // namespace vistrel::pipes
