#pragma once
// The fixed texts the engine puts in a run's folder and the home folder before every start: the
// extensions under .pi/extensions, the skills under .pi/skills, the shell prelude. Writes into
// folders the agent can change follow no symbolic link.
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "vistrel/agents/error.hpp"

namespace vistrel::agents {

// The embedded texts, byte for byte.
std::string_view web_search_extension_text();
std::string_view mcp_bridge_extension_text();
std::string_view permissions_extension_text();
std::string_view context_pruning_extension_text();
std::string_view orphan_guard_extension_text();
std::string_view sub_agent_extension_text();
// The vistrel-cli skill, naming this engine's executable by its absolute path.
std::string cli_skill_text();
std::string_view bash_prelude_text();
// The vistrel-api skill: the base text, with the cloud media section unless
// ~/.vistrel/cloud_media_analysis.disabled exists.
std::string api_skill_text();

inline constexpr std::string_view kManagedMarker = ".vistrel-managed";
inline constexpr std::string_view kManagedMarkerText = "mirrored from <data>/skills by vistrel\n";

std::expected<void, AgentError> write_web_search_extension(const std::filesystem::path& workdir,
                                                           std::string_view provider);
std::expected<void, AgentError> write_mcp_bridge_extension(const std::filesystem::path& workdir);
// Written when `restricted`, removed (with an info line) when not and present.
std::expected<void, AgentError> write_permissions_extension(const std::filesystem::path& workdir, bool restricted);
std::expected<void, AgentError> write_context_pruning_extension(const std::filesystem::path& workdir);
std::expected<void, AgentError> write_orphan_guard_extension(const std::filesystem::path& workdir);
std::expected<void, AgentError> write_sub_agent_extension(const std::filesystem::path& workdir, bool enabled);

// The two built-in skills, then the mirror of the user's skills.
std::expected<void, AgentError> install_pipe_skills(const std::filesystem::path& workdir);
// As above, skipped when the folder holds a permissions file (the pipe runner installed them);
// removes the folders of earlier built-in skills first.
std::expected<void, AgentError> install_unfiltered_skills(const std::filesystem::path& workdir);
// <data>/skills/<name> into .pi/skills/<name> with the marker; stale marked copies removed.
void mirror_user_skills(const std::filesystem::path& workdir, const std::filesystem::path& data_dir);

// ~/.vistrel/pi-agent/bash-env.sh, rewritten only when its text differs.
std::expected<std::filesystem::path, AgentError> write_bash_env_wrapper();

// Creates `to` with its parents and copies regular files and folders (links and devices are
// skipped). Stops at the first error; what was copied stays.
std::expected<void, AgentError> copy_dir_recursive(const std::filesystem::path& from, const std::filesystem::path& to);

}  // namespace vistrel::agents
