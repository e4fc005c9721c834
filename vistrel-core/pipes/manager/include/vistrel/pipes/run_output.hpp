#pragma once
// What a finished agent run leaves behind: its JSON-lines output without the per-token events,
// the failure type stored with the execution, the agent's session folder of the pipe, the run
// log file and the in-memory ring of recent run logs.
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "vistrel/pipes/manager.hpp"
#include "vistrel/pipes/preset_fallback.hpp"
#include "vistrel/pipes/run_error.hpp"
#include "vistrel/pipes/run_log.hpp"

namespace vistrel::pipes {

// Input that does not start with "{" comes back whole. Otherwise the lines that are blank, or
// that (trimmed) are a "{...}" object naming "text_delta", "thinking_delta" or "toolcall_delta"
// in quotes, are dropped; the others are kept as they stood, joined by "\n".
std::string filter_agent_output(std::string_view output);

// The execution classifier on standard error, else on the filtered output.
std::optional<PipeErrorClass> classify_run_failure(std::string_view stderr_text, std::string_view filtered_output);

// <home>/.pi/agent/sessions/--<folder with "/" and "\" as "-", none at either end>--; none
// without a home folder.
std::optional<std::filesystem::path> pi_session_dir(std::string_view working_folder);
// The newest ".jsonl" entry of that folder (a tie goes to the later listed one); none when the
// folder is missing or holds none.
std::optional<std::string> find_latest_session_file(std::string_view working_folder);
// Deletes the pipe folder's session folder; a missing one is success.
PipeRunResult<void> clear_pi_session(const std::filesystem::path& pipe_folder);

// "<pipes>/<name>/logs/<started_at as %Y%m%d_%H%M%S UTC>.json", pretty-printed. A name already
// taken (a run started in the same second) gets "_1", "_2", ...: no log replaces another. The
// folder and the file are opened without following links (the agent can write there). The
// path written.
PipeRunResult<std::filesystem::path> write_run_log(const std::filesystem::path& pipes_dir, std::string_view pipe_name,
                                                   const PipeRunLog& log);

// Each text of a ring entry keeps at most this much (first and last half); the file keeps all.
inline constexpr std::size_t kMaxRecentRunLogTextBytes = std::size_t{1} << 20;
// Appends to the pipe's ring (created when missing), dropping the oldest beyond 50.
boost::asio::awaitable<void> push_recent_run_log(AsyncLocked<RecentRunLogs>& logs, PipeRunLog log);
boost::asio::awaitable<void> push_recent_run_log(PipeManager& manager, PipeRunLog log);

}  // namespace vistrel::pipes
