#pragma once
// This device's sync identity: the `machine_id` file of the data folder.
#include <filesystem>
#include <string>

namespace vistrel::sync {

// The trimmed content of <data folder>/machine_id; when it is missing, unreadable, not UTF-8 or
// blank, a new random UUID (36 lower-case characters) written there, without a line break. A
// failed write is ignored: the new id is returned all the same. Blocking file access.
std::string load_or_create_machine_id();
// The same in `data_dir` (default_data_dir() above).
std::string load_or_create_machine_id(const std::filesystem::path& data_dir);

}  // namespace vistrel::sync
