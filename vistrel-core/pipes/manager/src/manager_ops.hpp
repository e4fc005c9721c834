#pragma once
// Shared by the manager's changing operations (changes, installs).
#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>

#include "vistrel/pipes/pipe_config.hpp"
#include "vistrel/pipes/registry_error.hpp"

namespace vistrel::pipes::detail {

// Something is at the path (a link counts, whatever it points to).
bool path_exists(const std::filesystem::path& path);
// RFC 3339 in UTC with "Z", fraction digits only when there is a fraction.
std::string utc_text(std::chrono::system_clock::time_point t);
// Now as RFC 3339 in UTC with "+00:00", the form of the tombstone file.
std::string utc_now_text();
// A pipe.md read and parsed: a read error is io, a parse error invalid.
PipeRegistryResult<ParsedPipeMd> read_pipe_md(const std::filesystem::path& file, std::string_view operation);
// serialize_pipe_md with the error as an invalid one.
PipeRegistryResult<std::string> serialize(const PipeConfig& config, std::string_view body, std::string_view operation);

}  // namespace vistrel::pipes::detail
