#pragma once
// `run.pid` of a pipe folder: the process id of the agent working for the pipe ("0" until it is
// known), and beside it `run.identity` (0600), which pins that id to one process: the boot, its
// start time and its executable. The agent can write into its pipe folder, so a pid there is
// trusted only while the process still matches the identity the engine recorded: a forged "1"
// or a pid reused since neither blocks the pipe nor gets signalled.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vistrel/agents/executor.hpp"

namespace vistrel::pipes {

inline constexpr std::string_view kRunPidFile = "run.pid";
inline constexpr std::string_view kRunIdentityFile = "run.identity";

// Trimmed, an optional "+", decimal digits, at most 4294967295; anything else is none.
std::optional<std::uint32_t> parse_run_pid(std::string_view text);

// None when the file is missing, unreadable or not a number.
std::optional<std::uint32_t> read_run_pid(const std::filesystem::path& pipes_dir, std::string_view pipe_name);
// Replaces `run.pid` (errors ignored, a missing folder included). A non-zero pid also records
// `run.identity`; 0 removes it.
void write_run_pid(const std::filesystem::path& pipes_dir, std::string_view pipe_name, std::uint32_t pid);
// Removes `run.pid` and `run.identity`; errors ignored.
void remove_run_pid(const std::filesystem::path& pipes_dir, std::string_view pipe_name);

// What pins a pid to one process.
struct ProcessIdentity {
  std::uint32_t pid = 0;
  std::string boot_id;           // /proc/sys/kernel/random/boot_id
  std::uint64_t start_time = 0;  // field 22 of /proc/<pid>/stat (clock ticks since boot)
  std::string executable;        // /proc/<pid>/exe
  friend bool operator==(const ProcessIdentity&, const ProcessIdentity&) = default;
};
// The running process's identity; none when it does not exist or cannot be inspected.
std::optional<ProcessIdentity> process_identity(std::uint32_t pid);
std::optional<ProcessIdentity> read_run_identity(const std::filesystem::path& pipes_dir, std::string_view pipe_name);

// The pid file as the run paths see it.
struct RunPidStatus {
  std::optional<std::uint32_t> pid;  // none: no file, or not a number
  // The pid is not 0, its process exists, leads its own session and matches `run.identity`.
  bool live = false;
};
RunPidStatus inspect_run_pid(const std::filesystem::path& pipes_dir, std::string_view pipe_name);

// The programs an agent of this engine runs as (the pinned runtime and entry, or the program
// VISTREL_PI_PATH names): a process is one of its agents when its argv[0] or argv[1] is one.
std::vector<std::filesystem::path> agent_programs();

// Start-up, before the scheduler: every pipe folder's `run.pid` is resolved. A live pid whose
// process runs one of `programs` is an orphaned agent: its group is terminated. Any other pid
// (0, the engine's own, a dead or unmatched process) only loses its files; a file that is not
// a number is left in place.
void cleanup_orphaned_runs(const std::filesystem::path& pipes_dir, const std::vector<std::filesystem::path>& programs);
void cleanup_orphaned_runs(const std::filesystem::path& pipes_dir);

// Stops a run's agent by what its cell holds now, never by a pid copied earlier: the executor
// zeroes the cell once it has reaped the attempt, so a reused pid is never signalled. The pid
// signalled, or none for a 0 cell.
std::optional<std::uint32_t> stop_agent_run(const agents::AgentExecutor& executor, const agents::PidCell& cell);

}  // namespace vistrel::pipes
