#pragma once
// Finding the ffmpeg executable: beside the running program, in its ../Resources, on PATH or in
// $HOME/.local/bin when an ffprobe goes with it, in the current folder. Nothing is downloaded
// and no shell start-up file is touched: a missing ffmpeg is reported and stays missing.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace vistrel::core::ffmpeg {

// What the search looks at; `current()` reads the process. Tests fill it by hand.
struct LocatorEnv {
  std::optional<std::filesystem::path> executable;  // path of the running program
  std::optional<std::string> path_var;              // PATH
  std::optional<std::string> home;                  // HOME
  std::optional<std::filesystem::path> cwd;
  static LocatorEnv current();
};

// Like the shell's `which`: a name with "/" is taken relative to the current folder; otherwise
// each PATH entry (a leading "~" is the home folder) joined with the name; the first existing
// executable file wins.
std::optional<std::filesystem::path> find_in_path(std::string_view name, const LocatorEnv& env);
// An "ffprobe" in the same folder as `ffmpeg`, or else one on PATH.
bool has_matching_ffprobe(const std::filesystem::path& ffmpeg, const LocatorEnv& env);
// The whole search.
std::optional<std::filesystem::path> find_ffmpeg_path(const LocatorEnv& env);

// The process-wide result, searched once on first use and then shared (also when none).
std::optional<std::filesystem::path> ffmpeg_path_cached();
// Replaces the cached result (tests and callers that were told a path).
void set_ffmpeg_path_cached(std::optional<std::filesystem::path> path);

}  // namespace vistrel::core::ffmpeg
