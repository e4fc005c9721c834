#pragma once
// Names the exports read from and write into media files: the audio device an audio chunk
// was recorded from (its file stem) and a path quoted for an ffmpeg concat list.
#include <filesystem>
#include <string>
#include <utility>

namespace vistrel::core::video {

struct ChunkAudioDevice {
  std::string name;  // letter case as in the file name
  bool is_output = false;
  bool operator==(const ChunkAudioDevice&) const = default;
};

// The file stem without a trailing "_YYYY-MM-DD_HH-MM-SS" (only when the stem is longer than
// that), or the whole path text when there is no stem or it is not UTF-8. Output when the
// lower-cased name holds "(output)", "system audio", "display" or "speaker". Never fails.
ChunkAudioDevice audio_device_from_chunk_path(const std::filesystem::path& path);
// The same as a (label, is output) pair.
std::pair<std::string, bool> export_audio_device_label(const std::filesystem::path& path);

// The path's text (invalid UTF-8 replaced) with each "'" written as "'\''", to stand between
// the single quotes of a concat list's "file '...'" line.
std::string concat_list_quote(const std::filesystem::path& path);
inline std::string escape_concat_path(const std::filesystem::path& path) { return concat_list_quote(path); }

}  // namespace vistrel::core::video
