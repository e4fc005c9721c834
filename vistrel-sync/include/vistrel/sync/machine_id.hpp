#pragma once
// This device's sync identity: the `machine_id` file of the data folder.
#include <expected>
#include <filesystem>
#include <string>

#include "vistrel/sync/error.hpp"

namespace vistrel::sync {

// The trimmed content of <data folder>/machine_id; when it is missing, unreadable, not UTF-8 or
// blank, a new random UUID (36 lower-case characters) written there, without a line break.
// A failed write is an error (Io "failed to store machine id in {folder}: {why}"): an id that is
// not kept would give the device a new identity on every start. Blocking file access.
std::expected<std::string, SyncError> load_or_create_machine_id();
// The same in `data_dir` (default_data_dir() above).
std::expected<std::string, SyncError> load_or_create_machine_id(const std::filesystem::path& data_dir);

// The name this device registers under: the computer's host name, invalid UTF-8 replaced;
// "Unknown" when it cannot be read.
std::string device_host_name();

}  // namespace vistrel::sync
