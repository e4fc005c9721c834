#pragma once
// How the reconciliation pass groups pending chunks: neighbouring chunks of one device, read
// back from the chunk file names, up to a length that depends on the engine.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "vistrel/core/transcription_engine.hpp"
#include "vistrel/db/time.hpp"

namespace vistrel::audio::audio_manager::reconciliation {

// One selected chunk.
struct PendingChunk {
  std::int64_t id = 0;
  std::string file_path;
  db::UtcTime timestamp{};
};

struct ChunkDeviceLabel {
  std::string name;
  bool is_input = false;
  bool operator==(const ChunkDeviceLabel&) const = default;
};

// Seconds of audio per batch: OpenAICompatible the configured maximum (else 3000), Deepgram 480,
// Parakeet 45, every other engine 600.
std::uint64_t max_batch_seconds(core::AudioTranscriptionEngine engine, std::optional<std::uint64_t> configured);

// "Desk Mic (input)_2024-05-01_10-00-00.mp4" gives ("Desk Mic", input): the stem up to its first
// "_2", direction input when it holds "(input)", " (input)" and " (output)" removed, trimmed.
ChunkDeviceLabel device_label_from_chunk_path(std::string_view file_path);

// Batches of indexes into `rows` (oldest first): a row joins the last batch when its first row
// names the same device, the batch holds n rows with n * 30 < max_seconds, and the last row lies
// within 60 s (whole seconds, truncated).
std::vector<std::vector<std::size_t>> group_chunks_into_batches(std::span<const PendingChunk> rows,
                                                                std::uint64_t max_seconds);

}  // namespace vistrel::audio::audio_manager::reconciliation
