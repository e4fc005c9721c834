#pragma once
// The meeting routes: status, manual start and stop, list, detail and transcript, edit, merge,
// split and delete, and the MP4 export, registered under their route-table keys.
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "vistrel/db/time.hpp"
#include "vistrel/engine/server/api_router.hpp"

namespace vistrel::engine::routes::meetings {

// Adds the twelve handlers to `handlers`.
void add_meeting_handlers(server::HandlerRegistry& handlers);

// "<data>/exports/<prefix>_<%Y%m%d_%H%M%S of now, UTC>.mp4".
std::filesystem::path default_export_path(const std::filesystem::path& data_dir, std::string_view prefix,
                                          db::UtcTime now);

// Where an export asked to write `given` (already trimmed, not empty) may write: a relative path
// under "<data>/exports", an absolute one only inside it; no ".." part, a name ending ".mp4", and
// the deepest existing ancestor, symbolic links resolved, still inside the folder. Else the
// refusal text "output_path must name a .mp4 file inside {folder}: {given}".
std::expected<std::filesystem::path, std::string> confine_export_path(const std::filesystem::path& data_dir,
                                                                      std::string_view given);

}  // namespace vistrel::engine::routes::meetings
