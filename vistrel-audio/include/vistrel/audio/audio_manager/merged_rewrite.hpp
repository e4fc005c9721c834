#pragma once
// Replaces a chunk's audio file with new audio: encoded into a temporary file beside it, then
// renamed over it, so the chunk is never without audio.
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <system_error>
#include <vector>

#include "vistrel/audio/error.hpp"
#include "vistrel/runtime/task.hpp"

namespace vistrel::audio::audio_manager {

// "<chunk name>.merged-<ms since the epoch>.tmp.mp4" beside the chunk ("audio" when the name is
// missing or not UTF-8; 0 for a clock before 1970).
std::filesystem::path merged_temp_path(const std::filesystem::path& chunk_path,
                                       std::chrono::system_clock::time_point now);

// Renames `from` over `to`; the file system's rename unless a test hands in another.
using RenameFn = std::function<std::error_code(const std::filesystem::path& from, const std::filesystem::path& to)>;

// The blocking body: encode into the temporary file, rename it over the chunk. On any failure
// the temporary file is removed and the chunk file is left as it was.
std::expected<void, AudioError> rewrite_chunk_file(const std::filesystem::path& chunk_path,
                                                   std::span<const float> samples, std::uint32_t sample_rate,
                                                   const RenameFn& rename = {});

// The two halves of rewrite_chunk_file, for a caller that encodes while it waits for something
// else: the merged audio encoded into the temporary file beside the chunk (removed on failure),
// then that file renamed over the chunk (removed when the rename fails).
std::expected<std::filesystem::path, AudioError> encode_merged_temp(const std::filesystem::path& chunk_path,
                                                                    std::span<const float> samples,
                                                                    std::uint32_t sample_rate);
std::expected<void, AudioError> commit_merged_temp(const std::filesystem::path& temp,
                                                   const std::filesystem::path& chunk_path,
                                                   const RenameFn& rename = {});
// The chunk files joined as they are, without re-encoding, into the temporary file beside
// `chunk_path` (removed on failure): an ffmpeg concat list over `inputs` in order, copied into an
// MP4. Only for files of one stream format (DecodedAudio::stream_format). Each file is read from
// its first packet that plays, so the merged length is the sum of the chunks' lengths.
std::expected<std::filesystem::path, AudioError> concat_merged_temp(const std::filesystem::path& chunk_path,
                                                                    const std::vector<std::filesystem::path>& inputs);
// The arguments after the executable of that copy.
std::vector<std::string> concat_arguments(const std::string& list_path, const std::string& output_path);

// A batch's merged file into its temporary file, on the blocking pool behind a permit of the
// ffmpeg gate: the chunk files joined as they are when they share a stream format, else (or when
// the copy fails) the batch's samples encoded.
runtime::JoinHandle<std::expected<std::filesystem::path, AudioError>> merge_batch_temp_job(
    std::filesystem::path chunk_path, std::vector<std::filesystem::path> inputs, bool same_format,
    std::shared_ptr<const std::vector<float>> samples, std::uint32_t sample_rate);

// Starts rewrite_chunk_file on the blocking pool of the current runtime, behind a permit of the
// ffmpeg gate.
runtime::JoinHandle<std::expected<void, AudioError>> rewrite_chunk_with_merged_audio(std::filesystem::path chunk_path,
                                                                                     std::vector<float> samples,
                                                                                     std::uint32_t sample_rate);

}  // namespace vistrel::audio::audio_manager
